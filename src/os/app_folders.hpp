// The per-user folders where the browser profile and its cache live.
#pragma once

#include <filesystem>
#include <string_view>

#include "os/error.hpp"

namespace ervo::os {

// The folder for the application's persistent data, named by `identifier`: $XDG_DATA_HOME/<identifier> (default
// ~/.local/share) on Linux, the known folder LocalAppData\<identifier> on Windows. Not created here. Errors: the
// base folder cannot be determined. Any thread.
Result<std::filesystem::path> app_data_folder(std::string_view identifier);

// The folder for the application's cache: $XDG_CACHE_HOME/<identifier> (default ~/.cache) on Linux; on Windows the
// same LocalAppData\<identifier> folder as the data (the browser engine keeps its cache inside its profile).
// Any thread.
Result<std::filesystem::path> app_cache_folder(std::string_view identifier);

}  // namespace ervo::os
