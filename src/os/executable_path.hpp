// The location of the running executable.
#pragma once

#include <filesystem>

#include "os/error.hpp"

namespace ervo::os {

// The absolute path of the running executable (/proc/self/exe on Linux, GetModuleFileNameW on Windows), or the
// system's message. Any thread.
Result<std::filesystem::path> current_executable_path();

}  // namespace ervo::os
