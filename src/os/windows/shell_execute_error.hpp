// The messages of a failed ShellExecuteW start of an installer, by its return value.
#pragma once

#include <string>

namespace ervo::windows {

// The message for a ShellExecuteW return value of 32 or less. Any thread.
std::string shell_execute_error_message(long long return_value);

}  // namespace ervo::windows
