#include "os/password_input.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace ervo::os {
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

// The terminal settings to put back when a signal ends the process while echo is off (Ctrl-C at the prompt).
int g_restore_fd = -1;
termios g_restore_settings{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_end(int signal_number) {
  ::tcsetattr(g_restore_fd, TCSAFLUSH, &g_restore_settings);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Restores the terminal's settings on every way out, a signal that ends the process included, so that echo is never
// left switched off.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    g_restore_fd = fd_;
    g_restore_settings = saved_;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (g_restore_fd == fd_) {
      for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
      g_restore_fd = -1;
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)]{};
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

}  // namespace ervo::os
