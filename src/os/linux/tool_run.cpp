/*
 * Runs a tool to its end and returns its exit status with what it wrote to standard output and
 * standard error. The pipes come first, with an optional secret written into one of its own; then
 * the tool is spawned with its descriptors rearranged, both streams are read side by side, and the
 * tool is waited for. The parent closes its copies of the child's ends before reading, since a
 * pipe reports end of file only when no writer is left.
 */
#include "os/tool_run.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "os/linux/spawn_parts.hpp"

extern char** environ;

namespace ervo::os {
namespace {

using spawn_parts::os_message;
using spawn_parts::OwnedDescriptor;
using spawn_parts::SpawnSetup;

// A pipe whose ends are close-on-exec and above the numbers the child's descriptors are moved to.
Status make_pipe(OwnedDescriptor& read_end, OwnedDescriptor& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_message(errno));
  OwnedDescriptor made_read(ends[0]);
  OwnedDescriptor made_write(ends[1]);
  if (auto moved = made_read.move_high(); !moved) return moved;
  if (auto moved = made_write.move_high(); !moved) return moved;
  // The caller's descriptors are set only once both ends are made and moved; on an earlier return
  // the local owners close what was opened.
  read_end.reset(made_read.release());
  write_end.reset(made_write.release());
  return {};
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while they
// are used; exec needs the null at the end.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, death by SIGTERM
// (15) gives 128 + 15 = 143.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 128 + SIGKILL;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

Result<ToolOutcome> run_tool(const ToolRun& run) {
  if (run.command.empty()) return fail("no tool to run");
  const std::string& program = run.command.front();
  const auto failure = [&program](const Error& error) { return fail(program + ": " + error.message); };

  OwnedDescriptor output_read, output_write, errors_read, errors_write, secret_read, secret_write;
  if (auto made = make_pipe(output_read, output_write); !made) return failure(made.error());
  if (auto made = make_pipe(errors_read, errors_write); !made) return failure(made.error());
  if (run.secret) {
    if (run.secret->size() >= PIPE_BUF) return fail(program + ": the secret is too long for its pipe");
    if (auto made = make_pipe(secret_read, secret_write); !made) return failure(made.error());
    // Shorter than PIPE_BUF: written at once, before the tool runs, and never waits on it.
    if (::write(secret_write.get(), run.secret->data(), run.secret->size()) !=
        static_cast<ssize_t>(run.secret->size())) {
      return fail(program + ": " + os_message(errno));
    }
    // With the last writer gone, the tool reads the secret and then end of file instead of waiting
    // for more.
    secret_write.close();
  }

  // The child performs file actions in the order they are added, so the pipe ends are copied to
  // their places before closefrom closes the high-numbered originals. Copies made by dup2 are not
  // close-on-exec and reach the tool.
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, output_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, errors_write.get(), STDERR_FILENO);
  int first_closed = STDERR_FILENO + 1;
  if (run.secret) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, secret_read.get(), kToolSecretDescriptor);
    first_closed = kToolSecretDescriptor + 1;
  }
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
  if (!run.working_directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, run.working_directory.c_str());
  }

  std::vector<std::string> arguments = run.command;
  std::vector<char*> argv = pointers_to(arguments);
  pid_t pid = -1;
  const int code = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  // posix_spawnp returns the error code itself, so errno is not consulted.
  if (code != 0) return fail(program + ": " + os_message(code));
  output_write.close();
  errors_write.close();
  secret_read.close();

  ToolOutcome outcome;
  bool too_much = false;
  std::array<char, 65536> chunk{};
  std::array<pollfd, 2> streams{pollfd{output_read.get(), POLLIN, 0}, pollfd{errors_read.get(), POLLIN, 0}};
  // Reading one stream to its end first could leave the tool stuck on the other's full pipe. A
  // finished stream gets fd -1, which poll skips.
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (::poll(streams.data(), streams.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Unread, the tool could fill its pipes and never end.
      ::kill(pid, SIGKILL);
      break;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      const ssize_t got = ::read(streams[i].fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Closed, so that a tool still writing there is told at once instead of waiting on a full pipe.
        (i == 0 ? output_read : errors_read).close();
        streams[i].fd = -1;
        continue;
      }
      std::string& into = i == 0 ? outcome.output : outcome.errors;
      const std::size_t limit = i == 0 ? kMaxToolOutputBytes : kMaxToolErrorBytes;
      // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes of room and 100
      // read, 10 are kept. Excess error text is dropped while reading goes on; excess output ends
      // the run.
      const std::size_t kept = std::min(static_cast<std::size_t>(got), limit - std::min(limit, into.size()));
      into.append(chunk.data(), kept);
      if (i == 0 && kept < static_cast<std::size_t>(got)) {
        too_much = true;
        ::kill(pid, SIGKILL);
        streams[0].fd = -1;
        streams[1].fd = -1;
      }
    }
  }
  // Also reached after a kill, so the child is reaped before the error is returned.
  outcome.exit_status = wait_for(pid);
  if (too_much) {
    return fail(program + ": its output is more than " + std::to_string(kMaxToolOutputBytes) + " bytes");
  }
  return outcome;
}

}  // namespace ervo::os
