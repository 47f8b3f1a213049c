// The location of the running executable.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace ervo::platform {

// The absolute path of the running executable (/proc/self/exe on Linux, GetModuleFileNameW on Windows), or the
// system's message. Any thread.
Result<std::filesystem::path> current_executable_path();

}  // namespace ervo::platform
