// Starting an installer the way the Windows shell opens a program with a parameter string.
#pragma once

#include <string>

#include "core/error.hpp"

namespace ervo::update {

// The meaning of ShellExecuteW(no window, "open", program, parameters, no directory, SW_SHOW): starts `program`
// with `parameters` and does not wait for it. On Linux the program is executed directly (no shell), with the
// arguments that a Windows program would receive from `parameters` (the Windows command-line rules), in a new session
// so that it outlives this process. A bare name is looked up on PATH. Errors: "<system message> (os error N)".
// Any thread (the update worker).
Status open_program(const std::string& program, const std::string& parameters);

}  // namespace ervo::update
