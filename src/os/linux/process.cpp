#include "os/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace ervo::os {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::unexpected<Error> os_error(int code) {
  std::string message = std::system_category().message(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  message.append(" (os error ").append(std::to_string(code)).append(")");
  return fail(std::move(message));
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A file descriptor closed when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Every descriptor above standard error closes when the program is executed: a started program (the installer, the
// browser opener) gets only 0-2, never the shell's files, sockets and pipes, whether or not they were opened with
// O_CLOEXEC. The error pipe is close-on-exec already, so it stays open for a failed exec. Async-signal-safe.
void close_other_descriptors_on_exec(int highest_descriptor) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd <= highest_descriptor; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Runs in the grandchild between fork and exec, so it may only use async-signal-safe calls.
[[noreturn]] void exec_program(const char* path, char* const* argv, int error_pipe, int highest_descriptor) {
  close_other_descriptors_on_exec(highest_descriptor);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &action, nullptr);
  }
  sigset_t nothing_blocked;
  ::sigemptyset(&nothing_blocked);
  ::sigprocmask(SIG_SETMASK, &nothing_blocked, nullptr);
  ::execv(path, argv);
  const int code = errno;
  [[maybe_unused]] const ssize_t written = ::write(error_pipe, &code, sizeof code);
  ::_exit(127);
}

// Runs in the intermediate child: only async-signal-safe calls. Reports a failed fork through the pipe and leaves
// at once, so that the program becomes an orphan adopted by init.
[[noreturn]] void fork_program(const char* path, char* const* argv, int error_pipe, bool new_session,
                               int highest_descriptor) {
  if (new_session) ::setsid();
  // _Fork, unlike fork, runs no at-fork handlers, and so stays async-signal-safe in this child of a threaded process.
  const pid_t program = ::_Fork();
  if (program == 0) exec_program(path, argv, error_pipe, highest_descriptor);
  if (program < 0) {
    const int code = errno;
    [[maybe_unused]] const ssize_t written = ::write(error_pipe, &code, sizeof code);
  }
  ::_exit(0);
}

}  // namespace

Result<std::string> find_program(std::string_view name) {
  if (name.empty()) return fail("program not found");
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path_variable = std::getenv("PATH");
  std::string_view directories = path_variable != nullptr ? std::string_view(path_variable) : kDefaultPath;
  while (true) {
    const auto colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    const std::string candidate =
        std::string(directory.empty() ? std::string_view(".") : directory) + '/' + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  return fail("program not found");
}

Status spawn_detached(std::string_view program, std::span<const std::string> arguments, const SpawnOptions& options) {
  if (program.find('\0') != std::string_view::npos) return fail("nul byte found in provided data");
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return fail("nul byte found in provided data");
  }
  auto path = find_program(program);
  if (!path) return std::unexpected(path.error());

  // Everything the children need is prepared before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> argument_storage;
  argument_storage.reserve(arguments.size() + 1);
  argument_storage.emplace_back(program);
  argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argument_storage.size() + 1);
  for (std::string& argument : argument_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return os_error(errno);
  FileDescriptor read_end(pipe_ends[0]);
  FileDescriptor write_end(pipe_ends[1]);

  // For kernels without close_range: the descriptor limit bounds the descriptors that can be open.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int highest_descriptor = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) - 1 : (1 << 20);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return os_error(errno);
  if (intermediate == 0) {
    fork_program(path->c_str(), argv.data(), write_end.get(), options.new_session, highest_descriptor);
  }

  write_end.reset();
  // Reaps exactly the intermediate child, which leaves at once; no other child of the process is touched.
  int wait_status = 0;
  while (::waitpid(intermediate, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // End of file without data: the program was executed (the write end closes on exec).
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) return os_error(child_error);
  return {};
}

}  // namespace ervo::os
