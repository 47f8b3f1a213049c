// The user's folder for temporary files.
#pragma once

#include <filesystem>

namespace ervo::os {

// Linux: $TMPDIR when it is set and not empty, else /tmp. Windows: TMP, TEMP, USERPROFILE (GetTempPathW's order,
// but read whole at any length), else the Windows folder, made absolute, without its trailing separator; one of
// MAX_PATH characters or more by its short name when it has one. Any thread.
std::filesystem::path temporary_folder();

}  // namespace ervo::os
