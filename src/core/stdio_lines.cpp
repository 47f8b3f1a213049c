#include "core/stdio_lines.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace ervo::stdio {
namespace {

void ensure_descriptor_open(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  if (null_fd != fd) {
    dup2(null_fd, fd);
    close(null_fd);
  }
  // dup2 clears close-on-exec on the target; for the reused number itself, clear it explicitly so children get it.
  const int flags = fcntl(fd, F_GETFD);
  if (flags != -1) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

void prepare_once() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ensure_descriptor_open(fd);
}

std::mutex& stream_lock(int fd) {
  // Never destroyed: threads may still write while the process exits.
  static std::mutex* const out = new std::mutex;
  static std::mutex* const err = new std::mutex;
  return fd == STDOUT_FILENO ? *out : *err;
}

void write_line(int fd, std::string_view text) {
  prepare_standard_streams();
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');

  const std::lock_guard guard(stream_lock(fd));
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // closed stream, gone reader, full disk: the line is a diagnostic and is dropped
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void prepare_standard_streams() {
  static std::once_flag once;
  std::call_once(once, prepare_once);
}

void write_stdout_line(std::string_view text) { write_line(STDOUT_FILENO, text); }

void write_stderr_line(std::string_view text) { write_line(STDERR_FILENO, text); }

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace ervo::stdio
