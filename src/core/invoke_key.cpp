#include "core/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/z85.hpp"

namespace ervo {

Result<std::string> generate_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("failed to read the system random generator: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return z85_encode(bytes);
}

}  // namespace ervo
