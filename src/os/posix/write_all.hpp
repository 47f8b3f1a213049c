// Writing a whole buffer to a descriptor and flushing it to the disk, for the POSIX file writers.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ervo::os::posix {

// Writes everything and flushes it to the disk; returns 0 or the errno value of the failing call.
inline int write_all_and_sync(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace ervo::os::posix
