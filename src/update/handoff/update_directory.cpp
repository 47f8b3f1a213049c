/*
 * Makes the private folders that updates are written in and reads their state back on later
 * starts. create_update_directory gives a folder a random name and a marker file; the marker's
 * text ties the folder to a product, and a lock on that same file shows that a shell is at work in
 * it. A small text record beside the marker says how far the update came: partial, verified or
 * handed off. The functions that review, look up or clear folders all start from
 * marked_directories, so a folder without the right name and marker is neither reported nor
 * removed.
 */
#include "update/handoff/update_directory.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

#include "os/files.hpp"
#include "os/temporary_folder.hpp"

namespace ervo::update {
namespace {

// Used both to make a suffix and to recognise one: dropping a character would leave existing
// folders whose suffix holds it unrecognised, and so never cleared.
constexpr std::string_view kRandomAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 16;
// More than the marker or a record ever holds: what is longer is not ours.
constexpr std::size_t kSmallFileLimit = 4096;

// Six characters out of 62 give about 56.8 billion names. randombytes_uniform picks without the
// bias of a plain remainder. The length is repeated in version_in_name and
// is_update_directory_name, and all three must agree.
std::string random_suffix() {
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kRandomAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kRandomAlphabet.size()))];
  }
  return suffix;
}

// UTF-8 on every system, where path::string() on Windows would convert to the native narrow
// encoding. The copy turns char8_t into char.
std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The error is passed on bare; the caller adds the step and the path.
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
  // One byte more than the limit is asked for, so that a file of exactly 4096 bytes passes while a
  // longer one shows itself by filling all 4097.
  std::string text(kSmallFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end early sets eof and fail, which is the normal case here; only bad means a real
  // read error.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kSmallFileLimit) return std::nullopt;
  return text;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// The inverse of hex, for lower-case digits only: "4a" gives the byte 0x4A, while "4A" and an odd
// number of digits are refused. Empty text gives an empty string, which parse_record then refuses
// as a validator.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>((high << 4) | low);
  }
  return bytes;
}

// Fractions of a second are dropped, so a time that went through a record compares equal to the
// original only if that was in whole seconds.
std::int64_t seconds_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// A record's text: one "name value" line per field; every value is one word (hex digits, digits, the start text).
std::string record_text(const UpdateRecord& record) {
  std::string text = record.state == UpdateRecord::State::kHandedOff  ? "state handed-off\n"
                     : record.state == UpdateRecord::State::kVerified ? "state verified\n"
                                                                      : "state partial\n";
  text += "at " + std::to_string(seconds_of(record.at)) + "\n";
  text += "installation " + record.installation + "\n";
  text += "artifact " + record.artifact + "\n";
  if (record.installer) {
    text += "installer " + std::to_string(record.installer->id) + " " + record.installer->start + "\n";
  }
  if (record.told) text += "told\n";
  // The validator is written in hex because it may hold spaces or line breaks, which would break
  // the line format.
  if (record.state == UpdateRecord::State::kPartial) {
    text += "validator " +
            hex(std::span(reinterpret_cast<const std::uint8_t*>(record.validator.data()), record.validator.size())) +
            "\n";
    text += "length " + std::to_string(record.length) + "\n";
  }
  return text;
}

// Keeps a value from being empty or spilling into another field or line.
bool is_word(std::string_view text) { return !text.empty() && text.find_first_of(" \t\r\n") == std::string_view::npos; }

// The whole text must be the number: "12x", "" and a value too large for the type give nothing,
// and so does "-1" for an unsigned type.
template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strict on purpose of the callers' decisions: an unknown name, a bad value or a last line without
// its line break refuses the whole record instead of giving a half-filled one. Fields may come in
// any order, and a repeated one replaces the earlier value.
std::optional<UpdateRecord> parse_record(std::string_view text) {
  UpdateRecord record;
  bool has_state = false;
  bool has_at = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto space = line.find(' ');
    // Without a space, as in "told", the position is npos and substr takes the whole line as the
    // name; the value is then empty.
    const std::string_view name = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (name == "state" && (value == "handed-off" || value == "verified" || value == "partial")) {
      record.state = value == "verified"  ? UpdateRecord::State::kVerified
                     : value == "partial" ? UpdateRecord::State::kPartial
                                          : UpdateRecord::State::kHandedOff;
      has_state = true;
    } else if (name == "at") {
      const auto seconds = number_of<std::int64_t>(value);
      if (!seconds || *seconds < 0) return std::nullopt;
      record.at = std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
      has_at = true;
    } else if (name == "installation" && is_word(value)) {
      record.installation = std::string(value);
    } else if (name == "artifact" && is_word(value)) {
      record.artifact = std::string(value);
    } else if (name == "installer") {
      // The first space parts the id from the start text. A second space makes the rest more than
      // one word, and the record is refused.
      const auto gap = value.find(' ');
      if (gap == std::string_view::npos || !is_word(value.substr(gap + 1))) return std::nullopt;
      const auto id = number_of<std::uint64_t>(value.substr(0, gap));
      if (!id) return std::nullopt;
      record.installer = os::ProcessIdentity{.id = *id, .start = std::string(value.substr(gap + 1))};
    } else if (name == "told" && value.empty()) {
      record.told = true;
    } else if (name == "validator") {
      auto validator = unhex(value);
      if (!validator || validator->empty() || validator->size() > kMaximumValidatorBytes) return std::nullopt;
      record.validator = std::move(*validator);
    } else if (name == "length") {
      const auto length = number_of<std::uint64_t>(value);
      if (!length) return std::nullopt;
      record.length = *length;
    } else {
      return std::nullopt;
    }
  }
  if (!has_state || !has_at || record.installation.empty() || record.artifact.empty()) return std::nullopt;
  // A partial record without a validator or with length 0 counts as no record at all.
  if (record.state == UpdateRecord::State::kPartial && (record.validator.empty() || record.length == 0)) {
    return std::nullopt;
  }
  return record;
}

// The version text in an update directory's name.
std::string_view version_in_name(std::string_view name, std::string_view product_name) {
  constexpr std::size_t kTail = std::string_view("-updater-").size() + 6;
  return name.substr(product_name.size() + 1, name.size() - product_name.size() - 1 - kTail);
}

// Whether the installer a record names may still run: its process runs, or, unknown, it was started less than
// `guard` ago.
bool installer_may_run(const UpdateRecord& record, std::chrono::seconds guard,
                       std::chrono::system_clock::time_point now) {
  if (record.state != UpdateRecord::State::kHandedOff) return false;
  // A known process decides alone, whatever the record's age; the time serves only when there is
  // none.
  if (record.installer) return os::is_running(*record.installer);
  return record.at <= now && now - record.at < guard;
}

// Collected into a list first, so that callers may remove folders without disturbing a running
// iteration. An error, such as a missing parent, ends the search quietly with what was found so
// far.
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

// An empty path means there is nothing to remove. Errors are swallowed, since a destructor must
// not throw and the failure that led here is already on its way to the caller.
DirectoryGuard::~DirectoryGuard() {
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

// Compared byte for byte by is_marked_update_directory: changing the text would orphan the folders
// that already exist.
std::string marker_text(std::string_view product_name) { return std::string(product_name) + " update folder\n"; }

Result<std::filesystem::path> create_update_directory(const std::filesystem::path& parent,
                                                      std::string_view product_name, std::string_view version) {
  constexpr std::string_view kStep = "cannot create the update folder in";
  // Needed before random_suffix draws from libsodium. A repeated call returns 1, which is why only
  // a negative result is a failure.
  if (sodium_init() < 0) return fail("the random number generator could not be initialised");
  const std::string prefix = update_directory_prefix(product_name, version);
  // The version comes from the endpoint; it must stay one path component.
  if (prefix.find_first_of("/\\") != std::string::npos) {
    return fail(file_step_error(kStep, parent, os_error_message(EINVAL)));
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = parent / (prefix + random_suffix());
    auto made = os::create_private_directory(candidate);
    if (!made) return fail(file_step_error(kStep, parent, made.error().message));
    // The name is already taken: another suffix is tried, up to kNameAttempts times, before the
    // call ends with EEXIST.
    if (!*made) continue;
    // Until the marker is written the folder could not be recognised by a later clean-up, so a
    // failure here has to remove it at once.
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

// Taken on the marker itself, and kept on release because the marker must outlast the lock for the
// folder to be recognised. An empty inner value means that someone else holds it, reported as
// EBUSY. remove_stale_update_directories tries the same lock before it clears an unfinished
// folder.
Result<os::FileLock> hold_update_directory(const std::filesystem::path& directory) {
  const std::filesystem::path marker = directory / kMarkerFileName;
  auto lock = os::FileLock::try_acquire(marker, os::FileLock::OnRelease::kKeep);
  if (!lock) return fail(file_step_error("cannot hold the update folder", marker, lock.error().message));
  if (!*lock) return fail(file_step_error("cannot hold the update folder", marker, os_error_message(EBUSY)));
  return std::move(**lock);
}

// Hex makes any path, even one with spaces, the single word that a record's line needs. Nothing is
// hashed, so the key has two digits for each byte of the path.
std::string installation_key(const std::filesystem::path& executable) {
  const std::u8string text = executable.u8string();
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A BLAKE2b digest as 64 hex digits. With the length in front, "ab" and "c" are hashed as "2:abc",
// but "a" and "bc" as "1:abc".
std::string artifact_key(std::string_view url, std::string_view signature) {
  std::array<std::uint8_t, crypto_generichash_BYTES> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  // The address's length first, so that no other split of the same bytes gives the same key.
  const std::string length = std::to_string(url.size()) + ":";
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(length.data()), length.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(url.data()), url.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  return hex(digest);
}

// The record is replaced as a whole, since parse_record would refuse one that was cut short and
// the folder would then count as unfinished.
Status write_update_record(const std::filesystem::path& directory, const UpdateRecord& record) {
  const std::filesystem::path path = directory / kRecordFileName;
  if (auto written = os::replace_file_atomically(path, record_text(record)); !written) {
    return fail(file_step_error("cannot write the update record", path, written.error().message));
  }
  return {};
}

// A missing, oversized or malformed record all give nothing, and callers cannot tell them apart.
std::optional<UpdateRecord> read_update_record(const std::filesystem::path& directory) {
  const auto text = read_small_file(directory / kRecordFileName);
  if (!text) return std::nullopt;
  return parse_record(*text);
}

// A record that is not there is no error: std::filesystem::remove reports one only when the
// removal itself fails.
Status remove_update_record(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / kRecordFileName;
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) return fail(file_step_error("cannot remove the update record", path, os_error_message(error.value())));
  return {};
}

// Matched from the end, so a version may itself hold hyphens or even "-updater-". The length check
// comes first because the later subtractions, here and in version_in_name, depend on it.
bool is_update_directory_name(std::string_view name, std::string_view product_name) {
  constexpr std::string_view kMarker = "-updater-";
  constexpr std::size_t kSuffixLength = 6;
  if (!name.starts_with(std::string(product_name) + "-")) return false;
  if (name.size() < product_name.size() + 1 + kMarker.size() + kSuffixLength) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (name.substr(name.size() - kSuffixLength - kMarker.size(), kMarker.size()) != kMarker) return false;
  return suffix.find_first_not_of(kRandomAlphabet) == std::string_view::npos;
}

// Folders that pass are later removed with all they hold, so name, ownership and marker text must
// all agree. The name is tested first, which spares other folders in the parent any file access.
bool is_marked_update_directory(const std::filesystem::path& directory, std::string_view product_name) {
  if (!is_update_directory_name(path_text(directory.filename()), product_name)) return false;
  if (!os::is_own_directory(directory)) return false;
  const auto marker = read_small_file(directory / kMarkerFileName);
  return marker && *marker == marker_text(product_name);
}

// Best effort: a folder that cannot be removed is passed over. The order of the branches matters:
// a running installer is looked for before any age, so a slow one keeps its folder however old the
// record is.
void remove_stale_update_directories(const std::filesystem::path& parent, std::string_view product_name,
                                     std::chrono::system_clock::time_point now) {
  for (const std::filesystem::path& path : marked_directories(parent, product_name)) {
    const auto record = read_update_record(path);
    if (!record || record->state == UpdateRecord::State::kPartial) {
      // Unfinished, or a partial download: removed (the latter once a day old) unless a running shell is still at
      // work in it.
      auto free = os::FileLock::try_acquire(path / kMarkerFileName, os::FileLock::OnRelease::kKeep);
      // Held by another shell, or the lock could not be tried: either way the folder stays.
      if (!free || !*free) continue;
      // A partial record dated in the future fails the first test and is removed, unlike a
      // handed-off one without a process. The lock is let go at the end of this branch, before the
      // removal below.
      if (record && record->at <= now && now - record->at <= kHandedOffFolderAge) continue;
    } else if (record->installer && record->state == UpdateRecord::State::kHandedOff &&
               os::is_running(*record->installer)) {
      continue;
    } else if (record->at > now) {
      // A record from the future (a clock set back): its age is unknown, and so, without a process to look at,
      // is whether its installer still runs.
      if (!record->installer && record->state == UpdateRecord::State::kHandedOff) continue;
    } else if (now - record->at <= kHandedOffFolderAge) {
      continue;
    }
    std::error_code ignored;
    // remove_all removes a link, never what it points to.
    std::filesystem::remove_all(path, ignored);
  }
}

// Sorts this installation's hand-offs by comparing their version with the running one. The same
// version with no installer running counts as installed; a newer one is either still being
// installed or has failed. With 1.3.0 running, a hand-off of 1.2.0 is in neither list.
HandOffReview review_hand_offs(const std::filesystem::path& parent, std::string_view product_name,
                               const semver::Version& running_version, std::string_view installation,
                               std::chrono::seconds guard, std::chrono::system_clock::time_point now) {
  HandOffReview review;
  for (const std::filesystem::path& path : marked_directories(parent, product_name)) {
    auto record = read_update_record(path);
    if (!record || record->state != UpdateRecord::State::kHandedOff || record->installation != installation) continue;
    // Kept in a variable because `version` points into it until the end of the loop body.
    const std::string name = path_text(path.filename());
    const std::string_view version = version_in_name(name, product_name);
    auto handed_version = semver::parse(version);
    if (handed_version && *handed_version == running_version &&
        !(record->installer && os::is_running(*record->installer))) {
      review.installed.push_back(path);
    }
    // A version that does not parse cannot be compared, so it goes on to be judged as running or
    // failed.
    if (handed_version && semver::compare_precedence(running_version, *handed_version) >= 0) continue;
    // An installer still at work after `guard` holds no start back any longer; it has not failed either.
    const bool recent = record->at > now || now - record->at < guard;
    if (installer_may_run(*record, guard, now)) {
      review.installer_running = review.installer_running || recent;
    } else if (!record->told) {
      record->told = true;
      // Told once: a record that cannot be rewritten would be told again, which is still better than never.
      (void)write_update_record(path, *record);
      review.failed_versions.emplace_back(version);
    }
  }
  return review;
}

// Versions are compared as text, not by precedence, and records in every state are returned, so
// the caller has to look at the state. The order is that of the directory listing, which is
// unspecified.
std::vector<std::pair<std::filesystem::path, UpdateRecord>> directories_of_version(const std::filesystem::path& parent,
                                                                                   std::string_view product_name,
                                                                                   std::string_view version,
                                                                                   std::string_view installation) {
  std::vector<std::pair<std::filesystem::path, UpdateRecord>> found;
  for (const std::filesystem::path& path : marked_directories(parent, product_name)) {
    if (version_in_name(path_text(path.filename()), product_name) != version) continue;
    auto record = read_update_record(path);
    if (record && record->installation == installation) found.emplace_back(path, std::move(*record));
  }
  return found;
}

// Passes the first `length` bytes on in order, in pieces of at most 1 MiB. The span is valid only
// during the call to `take`, since the buffer is reused. On an error `take` may already have seen
// earlier pieces, so their result must be dropped; a length of 0 succeeds without calling it.
Status read_back(const os::NewFile& file, std::uint64_t length,
                 const std::function<void(std::span<const std::uint8_t>)>& take) {
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  for (std::uint64_t offset = 0; offset < length;) {
    // The smaller value is chosen in 64 bits before narrowing, so a large remainder is not cut off
    // where size_t has 32 bits.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - offset));
    auto got = file.read_at(offset, std::span(piece).first(wanted));
    if (!got) return std::unexpected(got.error());
    // A short read is fine and the loop goes on from there, but no bytes before `length` means the
    // file has ended; without this test the loop would never finish.
    if (*got == 0) return fail("the file is shorter than it was");
    take(std::span<const std::uint8_t>(piece).first(*got));
    offset += *got;
  }
  return {};
}

}  // namespace ervo::update
