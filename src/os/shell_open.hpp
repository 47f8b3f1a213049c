// Starting a program the way the Windows shell opens it with a parameter string (the installer hand-off).
#pragma once

#include <string>

#include "os/error.hpp"

namespace ervo::os {

// Windows: ShellExecuteW(no window, "open", `program`, `parameters`, no directory, SW_SHOW), not waited for; a return
// value of 32 or less gives windows::shell_execute_error_message. Linux: `program` (a bare name looked up on PATH)
// executed directly, without a shell, with the arguments that a Windows program would split from `parameters`, in
// a new session so that it outlives this process; a missing program gives the system's "file not found" text with
// "(os error 2)", as the Windows shell reports it. UTF-8 texts. Any thread (the update worker).
Status open_with_parameters(const std::string& program, const std::string& parameters);

}  // namespace ervo::os
