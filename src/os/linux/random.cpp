/*
 * Fills the caller's buffer from the kernel's random generator, looping because getrandom may
 * return fewer bytes than asked or be interrupted by a signal; an empty buffer succeeds without a
 * call.
 */
#include "os/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ervo::os {

Status fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("failed to read the system random generator: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace ervo::os
