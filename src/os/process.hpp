// Starting programs without a shell and without waiting for them (fork and exec on Linux, CreateProcessW on
// Windows).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::os {

// A started process, told apart from any later process that reuses its id: the id and the process's start time (on
// Linux the boot's id and the start in clock ticks since boot, from /proc; on Windows the creation time), as text.
struct ProcessIdentity {
  std::uint64_t id = 0;
  std::string start;

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the running process `id` (Linux: an ended process that no one has reaped yet, too); nothing when
// no process has that id or its start cannot be read. Any thread.
std::optional<ProcessIdentity> identify_process(std::uint64_t id);

// Whether the process that `identity` names still runs: a process of that id that started at that time and has not
// ended. Any thread.
bool is_running(const ProcessIdentity& identity);

struct SpawnOptions {
  // Linux: starts the program in a new session (setsid), detached from the shell's terminal and process group, so
  // that it outlives the shell (the installer hand-off). Windows: no effect (a child never ends with its parent).
  bool new_session = false;
  // Linux: receives the started program's identity when it was read (it always is while /proc is mounted).
  std::optional<ProcessIdentity>* started = nullptr;
};

// Linux: the first executable regular file named `name` in the directories of PATH, or `name` itself when it holds
// a slash. Windows: `name` itself when it holds a path separator; else, with ".exe" appended when it has no
// extension, the first existing file in the executable's own folder, the system folder, the Windows folder and then
// the folders of PATH. Paths are UTF-8. Fails with "program not found". Any thread.
Result<std::string> find_program(std::string_view name);

// Starts `program` (a bare name looked up as find_program does, or a path) with `arguments` after the program
// name, each passed as one argument, with the shell's environment and current directory. Returns once the program
// has been started (or failed to be); never waits for it to end. Linux: the program runs as the child of a
// short-lived intermediate process that is reaped at once, so it is adopted by init (or the nearest subreaper), no
// other child of the calling process is waited for, and the child gets the default signal dispositions and an empty
// signal mask. Windows: CreateProcessW with the Windows command-line quoting of windows::make_command_line, a
// Unicode environment block, inherited handles and the shell's standard handles, no other creation flag; both
// handles are released at once. Errors: "nul byte found in provided data", "program not found", or
// "<system message> (os error N)". Any thread.
Status spawn_detached(std::string_view program, std::span<const std::string> arguments,
                      const SpawnOptions& options = {});

}  // namespace ervo::os
