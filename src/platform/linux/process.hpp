// Starting programs on Linux without a shell and without waiting for them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ervo::platform {

struct SpawnOptions {
  // Starts the program in a new session (setsid), detached from the shell's terminal and process group, so that it
  // outlives the shell (the installer hand-off).
  bool new_session = false;
};

// The first executable regular file named `name` in the directories of PATH, or `name` itself when it holds a
// slash. Fails with "program not found". Any thread.
Result<std::string> find_program(std::string_view name);

// Starts `program` (a bare name looked up on PATH, or a path) with `arguments` after the program name, each passed
// as one argument, with the shell's environment and current directory. Returns once the program has been executed
// (or failed to be); never waits for it to end and leaves no zombie: the program runs as the child of a short-lived
// intermediate process that is reaped at once, so it is adopted by init (or the nearest subreaper) and no other
// child of the calling process is waited for. The child gets the default signal dispositions and an empty signal
// mask. Errors: "nul byte found in provided data", "program not found", or "<system message> (os error N)".
// Any thread.
Status spawn_detached(std::string_view program, std::span<const std::string> arguments,
                      const SpawnOptions& options = {});

}  // namespace ervo::platform
