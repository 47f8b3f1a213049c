// Running a helper program to its end (the release tool's signing step). Linux only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::os {

// Runs `program` (looked up in PATH when it holds no slash) with `arguments`, each one argument, with the caller's
// environment, current directory and standard streams, and waits for it to end. Returns its exit status; fails with
// "program not found", "<program> ended by signal N" or the system's message. Blocks the calling thread.
Result<int> run_program(std::string_view program, std::span<const std::string> arguments);

}  // namespace ervo::os
