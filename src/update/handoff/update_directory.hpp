// The fresh private directory that receives the installer of an update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/error.hpp"

namespace ervo::update {

// Removes an update directory with everything in it when it goes out of scope, unless keep() was called (the
// installer was started and needs it).
class DirectoryGuard {
 public:
  explicit DirectoryGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~DirectoryGuard();
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The user's temporary folder (os::temporary_folder: $TMPDIR or /tmp; GetTempPathW on Windows). Any thread.
std::filesystem::path temporary_directory();

// The directory name without its random part: "<product>-<version>-updater-". Any thread.
std::string update_directory_prefix(std::string_view product_name, std::string_view version);

// Creates "<product>-<version>-updater-" followed by 6 random letters and digits in `parent`, exclusively and readable
// only by the user (0700); a name that exists already is drawn again a few times. Errors are the operating system's
// message with "(os error N)". Any thread.
Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view product_name, std::string_view version);

// Whether `name` has the form of an update directory of `product_name`: "<product>-", any version text,
// "-updater-" and 6 letters or digits. Any thread.
bool is_update_directory_name(std::string_view name, std::string_view product_name);

// Removes the update directories of `product_name` directly in `parent` that belong to this user and were left
// behind: those whose download never finished (a closed window or a killed process during the download or the
// extraction), and those handed to an installer more than a day ago. A recently handed-off directory stays, because
// its installer may still be running from it. Only the holder of the update lock calls it, so no running shell is
// still using one of them. Failures are ignored. Update worker.
void remove_stale_update_directories(const std::filesystem::path& parent, std::string_view product_name);

// The operating system's message for an errno value, as "<message> (os error N)". Any thread.
std::string os_error_message(int error_number);

}  // namespace ervo::update
