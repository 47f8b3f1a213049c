#include "os/standard_streams.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ervo::os {
namespace {

void ensure_descriptor_open(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  if (null_fd != fd) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
  // dup2 clears close-on-exec on the target; for the reused number itself, clear it explicitly so children get it.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags != -1) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

bool prepare_once() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ensure_descriptor_open(fd);
  return true;
}

}  // namespace

void prepare_standard_streams() {
  // A static's initialisation runs once, also when threads race to it. (std::call_once works through thread-local
  // variables of libstdc++, and reaching them puts the loader's own library among the executable's needed ones,
  // ahead of all that WebKit needs in the loader's search order.)
  [[maybe_unused]] static const bool prepared = prepare_once();
}

void write_standard_stream(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace ervo::os
