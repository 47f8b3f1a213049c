// The fresh private directory that receives the installer of an update, the marker that tells the updater's own
// directories from anything else in a temporary folder, and the clean-up of those an earlier run left.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/semver/semver.hpp"
#include "os/error.hpp"
#include "os/files.hpp"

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

// The file inside every update directory that says the updater made it, and the one that records when its
// installer was started (seconds since 1970, in decimal).
inline constexpr char kMarkerFileName[] = ".update-folder";
inline constexpr char kHandedOffFileName[] = ".handed-off";

// What the marker file holds: "<product> update folder\n".
std::string marker_text(std::string_view product_name);

// Creates "<product>-<version>-updater-" followed by 6 random letters and digits in `parent`, exclusively and readable
// only by the user (0700), with its marker file inside; a name that exists already is drawn again a few times.
// Errors name the step and the path, then the operating system's message with "(os error N)". Any thread.
Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view product_name, std::string_view version);

// Marks `directory` (made by create_update_directory) as in use by this process, until the lock is released: the
// clean-up of another shell leaves it alone, whichever update lock that shell took. Any thread.
Result<os::FileLock> hold_update_directory(const std::filesystem::path& directory);

// Records in `directory` that its installer is being started now. Errors name the step and the path. Any thread.
Status record_hand_off(const std::filesystem::path& directory);

// Whether `name` has the form of an update directory of `product_name`: "<product>-", any version text,
// "-updater-" and 6 letters or digits. Any thread.
bool is_update_directory_name(std::string_view name, std::string_view product_name);

// Whether `directory` is an update directory of `product_name` that the updater made: its name has the form, it is
// the user's own directory (not a link), and it holds the marker file with the marker's text.
bool is_marked_update_directory(const std::filesystem::path& directory, std::string_view product_name);

// How long a handed-off directory is kept: its installer runs from it, and may start the new version from there.
inline constexpr std::chrono::hours kHandedOffFolderAge{24};

// Removes the marked update directories of `product_name` directly in `parent` that were left behind: those whose
// installer was never started (a closed window or a killed process during the download, the check or the
// extraction) and that no running process holds (hold_update_directory), and those handed to an installer more than
// kHandedOffFolderAge ago. Anything without the marker stays, whatever its name. Failures are ignored. Update worker.
void remove_stale_update_directories(const std::filesystem::path& parent, std::string_view product_name,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether a marked update directory in `parent` was handed to an installer less than `guard` ago for a version
// newer than `running_version` (the version in its name): once that version runs, its installer is done. Any thread.
bool holds_recent_hand_off(const std::filesystem::path& parent, std::string_view product_name,
                           const semver::Version& running_version, std::chrono::seconds guard,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The operating system's message for an errno value, as "<message> (os error N)". Any thread.
std::string os_error_message(int error_number);

// "<step> <path>: <message>", the form of every update line that comes from a file operation. Any thread.
std::string file_step_error(std::string_view step, const std::filesystem::path& path, std::string_view message);

}  // namespace ervo::update
