// The user's folder for temporary files.
#pragma once

#include <filesystem>

namespace ervo::os {

// Linux: $TMPDIR when it is set and not empty, else /tmp. Windows: GetTempPathW (TMP, TEMP, USERPROFILE, else the
// Windows folder), without its trailing separator. Any thread.
std::filesystem::path temporary_folder();

}  // namespace ervo::os
