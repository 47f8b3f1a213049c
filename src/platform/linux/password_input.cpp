#include "platform/password_input.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ervo::platform {
namespace {

std::string system_message(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Restores the terminal's settings on every way out, so that a failed read never leaves echo switched off.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Byte by byte, so that nothing after the line is consumed and no stray copy of the password sits in a buffer.
Status read_line(int fd, std::string& password) {
  sodium_memzero(password.data(), password.size());
  password.clear();
  password.reserve(kMaxPasswordBytes + 1);
  while (true) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read the password: " + system_message(errno));
    }
    if (got == 0 || byte == '\n') break;
    if (password.size() == kMaxPasswordBytes) {
      sodium_memzero(&byte, 1);
      return fail("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
    }
    password.push_back(byte);
    sodium_memzero(&byte, 1);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return {};
}

}  // namespace

Status read_password_from_terminal(std::string_view prompt, std::string& password) {
  Descriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.get() < 0) {
    return fail("there is no terminal to read the password from; give it with --password-fd N");
  }
  EchoOff echo_off(terminal.get());
  if (!echo_off.active()) return fail("cannot switch off the terminal's echo: " + system_message(errno));
  if (::write(terminal.get(), prompt.data(), prompt.size()) < 0) {
    return fail("cannot write to the terminal: " + system_message(errno));
  }
  Status read = read_line(terminal.get(), password);
  // The typed line feed was not echoed; end the prompt's line so that what follows starts on a line of its own.
  [[maybe_unused]] const ssize_t ignored = ::write(terminal.get(), "\n", 1);
  return read;
}

Status read_password_from_descriptor(int descriptor, std::string& password) {
  if (descriptor < 0 || ::fcntl(descriptor, F_GETFD) < 0) {
    return fail("file descriptor " + std::to_string(descriptor) + " is not open");
  }
  return read_line(descriptor, password);
}

}  // namespace ervo::platform
