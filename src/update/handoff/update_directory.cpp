/*
 * Makes, recognises and clears private update directories, with all state kept on disk so that a
 * later process can judge what an earlier one left. A directory gets its marker file before its
 * path is returned; the marker is both the sign of origin and the file that is locked while the
 * directory is in use. Recording the hand-off adds a second file with a time, and from then on the
 * age of that record, not the lock, decides whether the clean-up removes the directory.
 */
#include "update/handoff/update_directory.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include "os/files.hpp"
#include "os/temporary_folder.hpp"

namespace ervo::update {
namespace {

constexpr std::string_view kRandomAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Only a name that is already taken uses up an attempt. Six places of 62 characters give about 57
// billion names for a prefix, so a second draw is rare.
constexpr int kNameAttempts = 16;
// More than either small file ever holds: what is longer is not ours.
constexpr std::size_t kSmallFileLimit = 256;

std::string random_suffix() {
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    // randombytes_uniform avoids the bias of a plain modulo by 62. create_update_directory runs
    // sodium_init before it comes here.
    suffix += kRandomAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kRandomAlphabet.size()))];
  }
  return suffix;
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Status write_small_file(const std::filesystem::path& path, std::string_view text) {
  auto file = os::NewFile::create(path);
  if (!file) return std::unexpected(file.error());
  return file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The whole text of a plain file of at most kSmallFileLimit bytes; nothing for anything else.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  if (!os::is_plain_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Room for one byte over the limit, so that a longer file shows itself: 256 bytes pass, 257 fail
  // the size test below.
  std::string text(kSmallFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is normal here; only badbit
  // means that reading failed.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kSmallFileLimit) return std::nullopt;
  return text;
}

// When the directory's installer was started, from its record; nothing when it never was.
std::optional<std::chrono::system_clock::time_point> handed_off_at(const std::filesystem::path& directory) {
  const auto text = read_small_file(directory / kHandedOffFileName);
  if (!text) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // The whole text must be one number from 0 up. `1700000000` passes; an empty file, a trailing
  // newline or `-5` counts as no record, and the directory is then treated as never handed off.
  if (error != std::errc() || end != text->data() + text->size() || seconds < 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Gathers the paths before any is acted on, so that the clean-up does not delete from a directory
// still being walked. An error while opening or walking `parent` ends the search with what was
// found so far.
std::vector<std::filesystem::path> marked_directories(const std::filesystem::path& parent,
                                                      std::string_view product_name) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (is_marked_update_directory(it->path(), product_name)) found.push_back(it->path());
  }
  return found;
}

}  // namespace

DirectoryGuard::~DirectoryGuard() {
  // An empty path means that keep() was called. The removal uses the overload that does not throw,
  // since this is a destructor.
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string os_error_message(int error_number) {
  // The C library's text for an errno value, on every system (the system category would read Win32 codes).
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string file_step_error(std::string_view step, const std::filesystem::path& path, std::string_view message) {
  return std::string(step) + " " + path_text(path) + ": " + std::string(message);
}

std::filesystem::path temporary_directory() { return os::temporary_folder(); }

std::string update_directory_prefix(std::string_view product_name, std::string_view version) {
  return std::string(product_name) + "-" + std::string(version) + "-updater-";
}

std::string marker_text(std::string_view product_name) { return std::string(product_name) + " update folder\n"; }

Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view product_name, std::string_view version) {
  constexpr std::string_view kStep = "cannot create the update folder in";
  // sodium_init returns 1 when it has run before, so only a negative value is a failure and
  // repeated calls do no harm.
  if (sodium_init() < 0) return fail("the random number generator could not be initialised");
  const std::string prefix = update_directory_prefix(product_name, version);
  // The version comes from the endpoint; it must stay one path component.
  if (prefix.find_first_of("/\\") != std::string::npos) {
    return fail(file_step_error(kStep, parent, os_error_message(EINVAL)));
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = parent / (prefix + random_suffix());
    auto made = os::create_private_directory(candidate);
    // An error ends the attempts at once; false means that the name is taken and another is drawn.
    if (!made) return fail(file_step_error(kStep, parent, made.error().message));
    if (!*made) continue;
    // If the marker cannot be written, the guard removes the new directory, which the clean-up
    // would otherwise never recognise as one of the updater's.
    DirectoryGuard guard(candidate);
    if (auto marked = write_small_file(candidate / kMarkerFileName, marker_text(product_name)); !marked) {
      return fail(file_step_error("cannot write the update folder's marker", candidate / kMarkerFileName,
                                  marked.error().message));
    }
    guard.keep();
    return candidate;
  }
  return fail(file_step_error(kStep, parent, os_error_message(EEXIST)));
}

Result<os::FileLock> hold_update_directory(const std::filesystem::path& directory) {
  const std::filesystem::path marker = directory / kMarkerFileName;
  // The clean-up tries the lock on this same file. kKeep is passed because the marker has to
  // outlast the lock: a directory without it no longer counts as marked.
  auto lock = os::FileLock::try_acquire(marker, os::FileLock::OnRelease::kKeep);
  if (!lock) return fail(file_step_error("cannot hold the update folder", marker, lock.error().message));
  // No error and no lock means that another holder has it; EBUSY gives that case a message of the
  // usual form.
  if (!*lock) return fail(file_step_error("cannot hold the update folder", marker, os_error_message(EBUSY)));
  return std::move(**lock);
}

Status record_hand_off(const std::filesystem::path& directory) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::filesystem::path path = directory / kHandedOffFileName;
  // Digits only, without a newline, because handed_off_at refuses anything after the number.
  if (auto written = write_small_file(path, std::to_string(seconds)); !written) {
    return fail(file_step_error("cannot record the hand-off in", path, written.error().message));
  }
  return {};
}

bool is_update_directory_name(std::string_view name, std::string_view product_name) {
  constexpr std::string_view kMarker = "-updater-";
  constexpr std::size_t kSuffixLength = 6;
  if (!name.starts_with(std::string(product_name) + "-")) return false;
  // Keeps the positions below from wrapping and the product part from overlapping the tail. For
  // product `app` the minimum is 3 + 1 + 9 + 6 = 19 characters, as in `app--updater-Ab3xYz`, whose
  // version text is empty.
  if (name.size() < product_name.size() + 1 + kMarker.size() + kSuffixLength) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (name.substr(name.size() - kSuffixLength - kMarker.size(), kMarker.size()) != kMarker) return false;
  return suffix.find_first_not_of(kRandomAlphabet) == std::string_view::npos;
}

bool is_marked_update_directory(const std::filesystem::path& directory, std::string_view product_name) {
  // The name is tested first, so no file is opened in a directory whose name does not fit, and the
  // marker is read only once the directory is known to be the user's own.
  if (!is_update_directory_name(path_text(directory.filename()), product_name)) return false;
  if (!os::is_own_directory(directory)) return false;
  const auto marker = read_small_file(directory / kMarkerFileName);
  return marker && *marker == marker_text(product_name);
}

void remove_stale_update_directories(const std::filesystem::path& parent, std::string_view product_name,
                                     std::chrono::system_clock::time_point now) {
  for (const std::filesystem::path& path : marked_directories(parent, product_name)) {
    const auto handed_off = handed_off_at(path);
    if (!handed_off) {
      // Unfinished: removed unless a running shell is still at work in it.
      auto free = os::FileLock::try_acquire(path / kMarkerFileName, os::FileLock::OnRelease::kKeep);
      // A failure to try the lock is treated like a held lock: in doubt the directory stays.
      if (!free || !*free) continue;
    } else if (*handed_off <= now && now - *handed_off <= kHandedOffFolderAge) {
      // A record from the future (a clock set back, say) counts as old.
      continue;
    }
    // Reached for a directory without a usable record whose lock was free, and for a record older
    // than 24 hours or later than `now`. A record exactly 24 hours old is still kept.
    std::error_code ignored;
    // remove_all removes a link, never what it points to.
    std::filesystem::remove_all(path, ignored);
  }
}

bool holds_recent_hand_off(const std::filesystem::path& parent, std::string_view product_name,
                           const semver::Version& running_version, std::chrono::seconds guard,
                           std::chrono::system_clock::time_point now) {
  constexpr std::size_t kTail = std::string_view("-updater-").size() + 6;
  for (const std::filesystem::path& path : marked_directories(parent, product_name)) {
    const auto handed_off = handed_off_at(path);
    // A record from the future does not count here, and the limit is strict: with a guard of 600
    // seconds, a hand-off 599 seconds old counts and one 600 seconds old does not.
    if (!handed_off || *handed_off > now || now - *handed_off >= guard) continue;
    const std::string name = path_text(path.filename());
    // The name test has already ensured the length. For `app-1.4.0-updater-Ab3xYz`, 24 - 3 - 1 -
    // 15 leaves the 5 characters `1.4.0`.
    const std::string_view version =
        std::string_view(name).substr(product_name.size() + 1, name.size() - product_name.size() - 1 - kTail);
    auto handed_version = semver::parse(version);
    // Version text that does not parse cannot be compared, so its hand-off counts as one for a
    // newer version.
    if (handed_version && semver::compare_precedence(running_version, *handed_version) >= 0) continue;
    return true;
  }
  return false;
}

}  // namespace ervo::update
