#include "os/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "os/linux/spawn_parts.hpp"

namespace ervo::os {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::unexpected<Error> os_error(int code) { return fail(spawn_parts::os_message(code)); }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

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

// What the children tell the caller through the pipe, one whole message per write (atomic on a pipe).
struct ChildMessage {
  enum Kind : int { kExecFailed, kForkFailed, kStarted } kind;
  int value;  // the errno value, or the started program's process id
};

void send_message(int pipe, ChildMessage::Kind kind, int value) {
  const ChildMessage message{.kind = kind, .value = value};
  [[maybe_unused]] const ssize_t written = ::write(pipe, &message, sizeof message);
}

// The state letter and the start time of process `id`, from /proc/<id>/stat; nothing when it cannot be read.
struct ProcessStat {
  char state = '?';
  std::string start;
};

std::optional<std::string> read_small_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// This boot's id, which cannot change while the process runs: read once.
const std::optional<std::string>& boot_id() {
  static const std::optional<std::string> id = [] {
    auto text = read_small_text("/proc/sys/kernel/random/boot_id");
    if (text) {
      while (!text->empty() && text->back() == '\n') text->pop_back();
    }
    return text;
  }();
  return id;
}

std::optional<ProcessStat> read_process_stat(std::uint64_t id) {
  const auto text = read_small_text("/proc/" + std::to_string(id) + "/stat");
  if (!text) return std::nullopt;
  // "pid (command) state ...": the command may hold anything, the fields start after its last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 3 (the state) is the first after the command, field 22 (the start time in clock ticks) the 20th.
  constexpr std::size_t kStartField = 22 - 3;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty() && fields.size() <= kStartField) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (fields.size() <= kStartField || fields[0].size() != 1) return std::nullopt;
  std::uint64_t ticks = 0;
  const std::string_view start = fields[kStartField];
  const auto [end, error] = std::from_chars(start.data(), start.data() + start.size(), ticks);
  if (error != std::errc() || end != start.data() + start.size()) return std::nullopt;
  // The same id and start after a reboot is another process: the boot's id goes with the start.
  const auto& boot = boot_id();
  if (!boot) return std::nullopt;
  return ProcessStat{.state = fields[0][0], .start = *boot + ":" + std::to_string(ticks)};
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
  send_message(error_pipe, ChildMessage::kExecFailed, errno);
  ::_exit(127);
}

// Runs in the intermediate child: only async-signal-safe calls. Tells the program's id (or a failed fork) through
// the pipe, waits until the caller has read the program's identity (the end of `release`: while this process lives,
// the program stays readable in /proc even when it has ended already) and leaves, so that the program becomes an
// orphan adopted by init.
[[noreturn]] void fork_program(const char* path, char* const* argv, int error_pipe, int release, int release_writer,
                               bool new_session, int highest_descriptor) {
  ::close(release_writer);
  if (new_session) ::setsid();
  // _Fork, unlike fork, runs no at-fork handlers, and so stays async-signal-safe in this child of a threaded process.
  const pid_t program = ::_Fork();
  if (program == 0) exec_program(path, argv, error_pipe, highest_descriptor);
  if (program < 0) {
    send_message(error_pipe, ChildMessage::kForkFailed, errno);
    ::_exit(0);
  }
  send_message(error_pipe, ChildMessage::kStarted, program);
  char ignored = 0;
  while (::read(release, &ignored, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// Reads one message from the children's pipe; nothing at its end.
std::optional<ChildMessage> next_message(int pipe) {
  ChildMessage message{};
  ssize_t got = 0;
  do {
    got = ::read(pipe, &message, sizeof message);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof message)) return std::nullopt;
  return message;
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
  spawn_parts::OwnedDescriptor read_end(pipe_ends[0]);
  spawn_parts::OwnedDescriptor write_end(pipe_ends[1]);
  int release_ends[2];
  if (::pipe2(release_ends, O_CLOEXEC) != 0) return os_error(errno);
  spawn_parts::OwnedDescriptor release_read(release_ends[0]);
  spawn_parts::OwnedDescriptor release_write(release_ends[1]);

  // For kernels without close_range: the descriptor limit bounds the descriptors that can be open.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int highest_descriptor = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) - 1 : (1 << 20);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return os_error(errno);
  if (intermediate == 0) {
    fork_program(path->c_str(), argv.data(), write_end.get(), release_read.get(), release_write.get(),
                 options.new_session, highest_descriptor);
  }

  write_end.close();
  release_read.close();
  // The messages come in any order; the program's id first lets the intermediate child go.
  int child_error = 0;
  bool started = false;
  while (auto message = next_message(read_end.get())) {
    if (message->kind == ChildMessage::kStarted && !started) {
      started = true;
      if (options.started != nullptr) *options.started = identify_process(static_cast<std::uint64_t>(message->value));
      release_write.close();
    } else if (message->kind != ChildMessage::kStarted) {
      child_error = message->value;
    }
    if (started && child_error != 0) break;
  }
  release_write.close();
  // Reaps exactly the intermediate child, which leaves at once; no other child of the process is touched.
  int wait_status = 0;
  while (::waitpid(intermediate, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // End of file without an error: the program was executed (the write end closes on exec).
  if (child_error != 0) {
    if (options.started != nullptr) options.started->reset();
    return os_error(child_error);
  }
  return {};
}

std::optional<ProcessIdentity> identify_process(std::uint64_t id) {
  auto stat = read_process_stat(id);
  if (!stat) return std::nullopt;
  return ProcessIdentity{.id = id, .start = std::move(stat->start)};
}

bool is_running(const ProcessIdentity& identity) {
  const auto stat = read_process_stat(identity.id);
  // Z: ended, not reaped yet; X: being reaped.
  return stat && stat->start == identity.start && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace ervo::os
