// The fresh private directory that receives the installer of an update, the marker that tells the updater's own
// directories from anything else in a temporary folder, and the clean-up of those an earlier run left.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/semver/semver.hpp"
#include "os/error.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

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

// The file inside every update directory that says the updater made it, the record of what became of the update
// (UpdateRecord), and the folder that receives the payload: the installer and whatever else the artifact holds. The
// records live beside the payload, never in it, so that a payload may hold any names.
inline constexpr char kMarkerFileName[] = ".update-folder";
inline constexpr char kRecordFileName[] = ".update-record";
inline constexpr char kPayloadFolderName[] = "payload";

// What became of the update in a directory: downloaded in part (a download that a later start may go on with), or,
// once its artifact was verified, kept for a later start (another shell of the installation was running), or handed
// to its installer. Builds before the partial state read a partial record as none (an unfinished folder).
struct UpdateRecord {
  enum class State { kPartial, kVerified, kHandedOff };
  State state = State::kHandedOff;
  std::chrono::system_clock::time_point at;      // when it was written (whole seconds)
  std::string installation;                      // installation_key of the shell that made it
  std::string artifact;                          // artifact_key of the update
  std::optional<os::ProcessIdentity> installer;  // the installer started, when known
  bool told = false;                             // a later start has said that the installer ended without installing
  // Of a partial download: the server's validator of the artifact (a strong ETag, else its Last-Modified, as sent)
  // and the artifact's whole length.
  std::string validator;
  std::uint64_t length = 0;

  bool operator==(const UpdateRecord&) const = default;
};

// The installation a shell belongs to, as a record keeps it: its executable's path. Any thread.
std::string installation_key(const std::filesystem::path& executable);

// The update an artifact is, as a record keeps it: a hash of its address and its signature text. Any thread.
std::string artifact_key(std::string_view url, std::string_view signature);

// Writes `record` into `directory`, replacing the one there at once (a new file renamed over it). Errors name the
// step and the path. Any thread.
Status write_update_record(const std::filesystem::path& directory, const UpdateRecord& record);

// The record in `directory`; nothing when there is none or it is not one the updater wrote. Any thread.
std::optional<UpdateRecord> read_update_record(const std::filesystem::path& directory);

// Removes the record in `directory` (the folder then counts as unfinished). Any thread.
Status remove_update_record(const std::filesystem::path& directory);

// The longest validator a partial record keeps; a longer one is not used to resume.
inline constexpr std::size_t kMaximumValidatorBytes = 1024;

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

// Whether `name` has the form of an update directory of `product_name`: "<product>-", any version text,
// "-updater-" and 6 letters or digits. Any thread.
bool is_update_directory_name(std::string_view name, std::string_view product_name);

// Whether `directory` is an update directory of `product_name` that the updater made: its name has the form, it is
// the user's own directory (not a link), and it holds the marker file with the marker's text.
bool is_marked_update_directory(const std::filesystem::path& directory, std::string_view product_name);

// How long a directory with a record is kept: its installer runs from it, and may start the new version from there;
// a failed one is offered again from it.
inline constexpr std::chrono::hours kHandedOffFolderAge{24};

// Removes the marked update directories of `product_name` directly in `parent` that were left behind: those without
// a record (a closed window or a killed process during the check or the extraction) that no running process holds
// (hold_update_directory), and those whose record (a partial download's too, unless held) is more than
// kHandedOffFolderAge old or from the future (a clock set back) -- but never one whose installer still runs. Anything
// without the marker stays, whatever its name. Failures are ignored. Update worker.
void remove_stale_update_directories(const std::filesystem::path& parent, std::string_view product_name,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What the hand-offs of one installation in a folder say at a start.
struct HandOffReview {
  // An installer that this installation started may still be running: it runs (at most `guard` after its start),
  // or, where its process is unknown, was started less than `guard` ago.
  bool installer_running = false;
  // The versions whose installer has ended without installing them and that no start has told of yet; their records
  // now say they were told.
  std::vector<std::string> failed_versions;
  // The hand-off folders of the running version itself, whose installer has installed it and no longer runs: the
  // artifact in them is the base of the next delta update (delta_base.hpp).
  std::vector<std::filesystem::path> installed;
};

// Reviews the hand-off records in `parent` that `installation` made for a version newer than `running_version` (the
// version in the directory's name): once that version runs, its installer is done; and finds those of exactly the
// running version (build metadata too). Update worker.
HandOffReview review_hand_offs(const std::filesystem::path& parent, std::string_view product_name,
                               const semver::Version& running_version, std::string_view installation,
                               std::chrono::seconds guard,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The marked update directories of `version` in `parent` whose record `installation` wrote, with their records. Any
// thread.
std::vector<std::pair<std::filesystem::path, UpdateRecord>> directories_of_version(const std::filesystem::path& parent,
                                                                                   std::string_view product_name,
                                                                                   std::string_view version,
                                                                                   std::string_view installation);

// The operating system's message for an errno value, as "<message> (os error N)". Any thread.
std::string os_error_message(int error_number);

// "<step> <path>: <message>", the form of every update line that comes from a file operation. Any thread.
std::string file_step_error(std::string_view step, const std::filesystem::path& path, std::string_view message);

// Reads the first `length` bytes of a download file back, 1 MiB at a time, handing each piece to `take` (the signature
// check of a kept or continued download). Fails with the read's message, or "the file is shorter than it was". On the
// update worker thread.
Status read_back(const os::NewFile& file, std::uint64_t length,
                 const std::function<void(std::span<const std::uint8_t>)>& take);

}  // namespace ervo::update
