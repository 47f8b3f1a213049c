// The fresh private directory that receives the installer of an update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ervo::update {

// $TMPDIR when it is set and not empty, else /tmp. Any thread.
std::filesystem::path temporary_directory();

// The directory name without its random part: "<product>-<version>-updater-". Any thread.
std::string update_directory_prefix(std::string_view product_name, std::string_view version);

// Creates "<product>-<version>-updater-" followed by 6 random letters and digits in `parent`, exclusively and readable
// only by the user (0700); a name that exists already is drawn again a few times. Errors are the operating system's
// message with "(os error N)". Any thread.
Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view product_name, std::string_view version);

// The operating system's message for an errno value, as "<message> (os error N)". Any thread.
std::string os_error_message(int error_number);

}  // namespace ervo::update
