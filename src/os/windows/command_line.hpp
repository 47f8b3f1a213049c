// The Windows command line of a child process, built so that the child's argument parser recovers exactly the
// arguments given. Portable: tested on every platform.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::windows {

// The program in double quotes, then every argument after one space. An argument is quoted only when it is empty
// or holds a space or a tab; a double quote inside it is preceded by a backslash, and backslashes that come before
// a double quote or before the closing quote are doubled. Fails with "nul byte found in provided data" when any
// text holds a NUL. Any thread.
Result<std::string> make_command_line(std::string_view program, std::span<const std::string> arguments);

}  // namespace ervo::windows
