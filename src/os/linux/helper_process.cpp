/*
 * Starts a helper program joined to the shell by a socket pair, and holds both sides of that
 * handshake. start() lays out the descriptors and passes the shell's process id; in the helper,
 * adopt_helper_channel() checks these and takes the channel over. Until then the helper's standard
 * error runs into a pipe, which read_channel() drains while it waits for the channel, so that
 * early failures can be reported. wait_for_end() reaps the process and describes how it ended.
 */
#include "os/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/linux/spawn_parts.hpp"

extern char** environ;

namespace ervo::os {
namespace {

// These two numbers are the agreement between start() and adopt_helper_channel(): both sides must
// use the same ones.
constexpr int kChannelDescriptor = 3;
constexpr int kShellStderrDescriptor = 4;
constexpr std::size_t kMaxEarlyErrors = 4096;

using spawn_parts::close_descriptor;
using spawn_parts::os_message;
using spawn_parts::OwnedDescriptor;
using spawn_parts::SpawnSetup;

}  // namespace

// The source is left with -1, so just one object closes the descriptor.
HelperChannel::HelperChannel(HelperChannel&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

HelperChannel& HelperChannel::operator=(HelperChannel&& other) noexcept {
  // Without this check, assigning a channel to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    close_descriptor(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

HelperChannel::~HelperChannel() { close_descriptor(descriptor_); }

Status HelperChannel::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a helper that is gone is an error here, not a SIGPIPE for the whole shell.
    const ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(os_message(errno));
    }
    // send() may take only a part: with 10 bytes given and 4 taken, the next turn sends the other
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Ends one direction only: the helper reads the end of its input, while its answers can still be
// received.
void HelperChannel::close_sending() { ::shutdown(descriptor_, SHUT_WR); }

// A result of 0 means the end of the stream. An empty `into` would give 0 as well, so pass room
// for at least one byte.
Result<std::size_t> HelperChannel::read_some(std::span<char> into) {
  while (true) {
    const ssize_t got = ::recv(descriptor_, into.data(), into.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A helper that ended before it read what it was sent resets the connection: that, too, is its end.
    if (errno == ECONNRESET) return 0;
    if (errno != EINTR) return fail(os_message(errno));
  }
}

Result<HelperProcess> HelperProcess::start(const std::filesystem::path& program,
                                           std::span<const std::string> arguments) {
  const std::string path = program.string();
  const auto failure = [&path](int code) { return fail(path + ": " + os_message(code)); };

  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return failure(errno);
  OwnedDescriptor shell_channel(sockets[0]);
  OwnedDescriptor helper_channel(sockets[1]);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return failure(errno);
  OwnedDescriptor early_read(pipe_ends[0]);
  OwnedDescriptor early_write(pipe_ends[1]);
  // The spawn actions below overwrite 4, 2 and 3 in turn. A source still sitting on one of these
  // numbers would be replaced before its own copy is made.
  for (OwnedDescriptor* descriptor : {&shell_channel, &helper_channel, &early_read, &early_write}) {
    if (Status moved = descriptor->move_high(); !moved) return fail(path + ": " + moved.error().message);
  }

  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> storage{path, parent};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `storage`, which therefore must be complete before this loop
  // and outlive the spawn.
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // In order: the shell's standard error to 4, the pipe to 2, the channel to 3, and every other descriptor closed;
  // default signal handling and nothing blocked (SpawnSetup), as for any program the shell starts.
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, kShellStderrDescriptor);
  ::posix_spawn_file_actions_adddup2(&setup.actions, early_write.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, helper_channel.get(), kChannelDescriptor);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, kShellStderrDescriptor + 1);

  pid_t pid = -1;
  const int code = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  // posix_spawn returns its error code instead of setting errno.
  if (code != 0) return failure(code);
  // Only the shell's ends are released into the result. The helper's ends must not stay open in
  // the shell, or the pipe would never report its end.
  return HelperProcess(pid, HelperChannel(shell_channel.release()), early_read.release());
}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      channel_(std::move(other.channel_)),
      early_errors_(std::exchange(other.early_errors_, -1)),
      early_text_(std::move(other.early_text_)) {}

// A helper still running is killed, then reaped so that no zombie remains. After a move or
// wait_for_end(), pid_ is -1 and nothing is signalled.
HelperProcess::~HelperProcess() {
  close_descriptor(early_errors_);
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait_for_end(std::chrono::milliseconds(0));
  }
}

// With `block`, waits for the first piece or the end of the pipe, then takes whatever else is
// ready without waiting.
void HelperProcess::take_early_errors(bool block) {
  std::array<char, 1024> chunk{};
  while (early_errors_ >= 0) {
    pollfd ready{.fd = early_errors_, .events = POLLIN, .revents = 0};
    const int count = ::poll(&ready, 1, block ? -1 : 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    const ssize_t got = ::read(early_errors_, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close_descriptor(early_errors_);
      return;
    }
    // The text never grows past the limit: with 4000 bytes held and 1024 read, 96 are kept and the
    // pipe is closed.
    early_text_.append(chunk.data(), std::min(static_cast<std::size_t>(got), kMaxEarlyErrors - early_text_.size()));
    // Past the limit nothing more is read: the helper's writes then fail, and never wait on the shell.
    if (early_text_.size() >= kMaxEarlyErrors) close_descriptor(early_errors_);
    block = false;
  }
}

// While the pipe is open, both descriptors are watched: a helper blocked on a full pipe could not
// go on to answer. Once it is closed, a plain blocking read is enough.
Result<std::size_t> HelperProcess::read_channel(std::span<char> into) {
  while (early_errors_ >= 0) {
    std::array<pollfd, 2> ready{pollfd{.fd = channel_.descriptor(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = early_errors_, .events = POLLIN, .revents = 0}};
    const int count = ::poll(ready.data(), ready.size(), -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(os_message(errno));
    }
    // Any event counts, also a hang-up without data, because the read that follows finds the end
    // and closes the pipe. Doing this before the channel check collects errors that arrive
    // together with the channel's end.
    if (ready[1].revents != 0) take_early_errors(false);
    if (ready[0].revents != 0) break;
  }
  return channel_.read_some(into);
}

std::string HelperProcess::early_errors() {
  take_early_errors(false);
  return early_text_;
}

// Polls every 5 ms until the helper ends or `grace` has passed, then kills it and waits without a
// limit. A grace of 0 still checks once before killing.
std::string HelperProcess::wait_for_end(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return "exit status unknown";
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  pid_t waited = -1;
  while (true) {
    waited = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    // 0 means still running; a process id or an error ends the loop.
    if (waited != 0) break;
    // A helper that closed its channel but goes on running is ended: nothing it does from here is read.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
      do {
        waited = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
      } while (waited < 0 && errno == EINTR);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once reaped, the number may go to another process, so it is forgotten before the destructor
  // could signal it.
  pid_ = -1;
  if (waited < 0) return "exit status unknown";
  // The exit status has a meaning only for a normal exit, so a signal is looked for first.
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

Result<HelperChannel> adopt_helper_channel(std::vector<std::string>& arguments) {
  // The parent's process id comes first; a helper started any other way (by hand, say) stops here.
  long parent = 0;
  const std::string* first = arguments.size() >= 2 ? &arguments[1] : nullptr;
  // The whole argument must be a number ("12x" stops at the "x" and is refused), and F_GETFD fails
  // for a descriptor that is not open.
  if (first == nullptr ||
      std::from_chars(first->data(), first->data() + first->size(), parent).ptr != first->data() + first->size() ||
      ::fcntl(kChannelDescriptor, F_GETFD) < 0 || ::fcntl(kShellStderrDescriptor, F_GETFD) < 0) {
    return fail("not started by the shell");
  }
  // End with the thread that started the helper; if it is gone already, the parent is no longer the shell.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return fail("not started by the shell");
  // Puts the shell's standard error in place of the pipe. This drops the helper's write end, and
  // the shell then reads the end of the early errors.
  if (::dup2(kShellStderrDescriptor, STDERR_FILENO) < 0)
    return fail("cannot take the standard error: " + os_message(errno));
  ::close(kShellStderrDescriptor);
  ::fcntl(kChannelDescriptor, F_SETFD, FD_CLOEXEC);
  // Removes the process id, so the rest reads like an ordinary command line: the program, then the
  // arguments given to start().
  arguments.erase(arguments.begin() + 1);
  return HelperChannel(kChannelDescriptor);
}

}  // namespace ervo::os
