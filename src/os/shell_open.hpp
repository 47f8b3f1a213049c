// Starting a program the way the Windows shell opens it with a parameter string (the installer hand-off).
#pragma once

#include <optional>
#include <string>

#include "os/error.hpp"
#include "os/process.hpp"

namespace ervo::os {

// Windows: what ShellExecuteW(no window, "open", `program`, `parameters`, no directory, SW_SHOW) does, through
// ShellExecuteExW so that the started process comes back; not waited for; a code of 32 or less gives
// windows::shell_execute_error_message. Linux: `program` (a bare name looked up on PATH) executed directly, without
// a shell, with the arguments that a Windows program would split from `parameters`, in a new session so that it
// outlives this process; a missing program gives the system's "file not found" text with "(os error 2)", as the
// Windows shell reports it. UTF-8 texts. Gives the started process's identity when it is known (Windows hands over
// no process when the start went to a program that was running already). Any thread (the update worker).
Result<std::optional<ProcessIdentity>> open_with_parameters(const std::string& program, const std::string& parameters);

}  // namespace ervo::os
