// libFuzzer target of UTS 46 processing and Punycode. Input: a domain name (UTF-8 or not).
// Beyond crashes and leaks it checks that domain to ASCII gives ASCII and is idempotent, and that whatever Punycode
// decodes encodes again to Punycode that decodes to the same code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url/idna.hpp"
#include "core/url/punycode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ascii = ervo::url::idna::to_ascii(text);
  if (ascii) {
    for (char c : *ascii) {
      if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
    }
    auto again = ervo::url::idna::to_ascii(*ascii);
    if (!again || *again != *ascii) __builtin_trap();
  }
  auto decoded = ervo::url::punycode::decode(text);
  if (decoded) {
    auto encoded = ervo::url::punycode::encode(*decoded);
    if (encoded) {
      auto redecoded = ervo::url::punycode::decode(*encoded);
      if (!redecoded || *redecoded != *decoded) __builtin_trap();
    }
  }
  return 0;
}
