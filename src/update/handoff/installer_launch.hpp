// Starting an installer the way the Windows shell opens a program with a parameter string.
#pragma once

#include <optional>
#include <string>

#include "os/error.hpp"
#include "os/process.hpp"

namespace ervo::update {

// The meaning of ShellExecuteW(no window, "open", program, parameters, no directory, SW_SHOW): starts `program`
// with `parameters` and does not wait for it (os::open_with_parameters: ShellExecuteW on Windows; on Linux the
// program executed directly with the arguments a Windows program would receive from `parameters`, in a new
// session). Gives the started process when it is known. Errors: "<system message> (os error N)" or the ShellExecuteW
// messages. Any thread (the update worker).
Result<std::optional<os::ProcessIdentity>> open_program(const std::string& program, const std::string& parameters);

}  // namespace ervo::update
