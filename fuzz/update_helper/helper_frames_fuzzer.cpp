// Reads any bytes as the helper's frames, handed out in pieces whose sizes the input's first byte chooses; every
// frame read must re-encode to exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "update/helper/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t position = 0;
  ervo::update::helper::FrameReader reader(
      [&](std::span<char> into) -> ervo::Result<std::size_t> {
        const std::size_t count = std::min({piece, into.size(), stream.size() - position});
        std::memcpy(into.data(), stream.data() + position, count);
        position += count;
        return count;
      },
      1024);
  std::size_t consumed = 0;
  while (true) {
    auto frame = reader.next();
    if (!frame || !*frame) break;
    const std::string encoded = ervo::update::helper::encode_frame((*frame)->kind, (*frame)->payload);
    if (stream.substr(consumed, encoded.size()) != encoded) std::abort();
    consumed += encoded.size();
  }
  return 0;
}
