/*
 * Keeps one artifact on disk between two starts of the program, with a small text record beside it
 * that says what it is. Keeping removes the old record first and writes the new one last, so a
 * record marks a finished base and an interruption in between reads as no base at all. Opening
 * goes the other way: the record is read and matched first, then the artifact is opened and its
 * size compared with the recorded length. The two sides share nothing but the folder, so the text
 * that one writes must stay exactly what the other parses.
 */
#include "update/delta/delta_base.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "update/delta/delta_patch.hpp"
#include "update/handoff/update_directory.hpp"

namespace ervo::update {
namespace {

// More than a record ever holds: what is longer is not ours.
constexpr std::size_t kMaxRecordBytes = 4096;

struct BaseRecord {
  std::string version;
  std::string installation;
  std::uint64_t length = 0;
};

// Version 1.2.0, installation abc and 5000 bytes give the lines "version 1.2.0", "installation
// abc" and "length 5000". parse_record() wants this order and the line break after the last line
// too, so a change here needs the same change there.
std::string record_text(const BaseRecord& record) {
  return "version " + record.version + "\ninstallation " + record.installation + "\nlength " +
         std::to_string(record.length) + "\n";
}

// The record as record_text() writes it, and nothing else.
std::optional<BaseRecord> parse_record(std::string_view text) {
  BaseRecord record;
  // Each round takes one line off the front of the text, so a missing, repeated or swapped line
  // fails at the name it stands in for.
  for (const std::string_view name : {"version", "installation", "length"}) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.starts_with(name) || line.size() <= name.size() + 1 || line[name.size()] != ' ') return std::nullopt;
    const std::string_view value = line.substr(name.size() + 1);
    // A carriage return counts as a blank here, so a record saved with Windows line ends does not
    // parse.
    if (value.find_first_of(" \t\r") != std::string_view::npos) return std::nullopt;
    if (name == "version") {
      record.version = std::string(value);
    } else if (name == "installation") {
      record.installation = std::string(value);
    } else {
      const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), record.length);
      // from_chars stops without an error at the first character that is no digit, so the end is
      // compared too: "5000x" reads as 5000 but is refused. A number over 64 bits comes back as an
      // error.
      if (error != std::errc() || at != value.data() + value.size()) return std::nullopt;
    }
  }
  if (!text.empty()) return std::nullopt;
  return record;
}

bool has_entry(const std::filesystem::path& path) {
  std::error_code error;
  // The status of a link itself, not of its target, so a dangling link is an entry. An entry whose
  // status cannot be read counts as present as well, since only not_found means that there is
  // none.
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Why the entry at `path` is not one the base may replace (anything but the user's own plain file); nothing when it
// may, or when there is none.
std::optional<std::string> foreign_entry(const std::filesystem::path& path) {
  if (!has_entry(path)) return std::nullopt;
  if (!os::is_plain_file(path)) return "it is not a plain file";
  if (auto own = os::NewFile::open_written(path); !own) return own.error().message;
  return std::nullopt;
}

std::unexpected<Error> cannot_keep(const std::filesystem::path& path, std::string_view message) {
  return fail(file_step_error("cannot keep the update base", path, message));
}

// Reads the whole of `file`, `length` bytes (at most kMaxDeltaBaseBytes).
Result<std::string> read_whole(const os::NewFile& file, std::uint64_t length) {
  std::string contents;
  contents.reserve(static_cast<std::size_t>(length));
  auto read = read_back(file, length, [&contents](std::span<const std::uint8_t> piece) {
    contents.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  if (!read) return std::unexpected(read.error());
  return contents;
}

}  // namespace

// What may refuse the folder or its entries runs before anything is removed, so such an error
// leaves an earlier base usable. Every error after that point also removes the kept artifact.
Status keep_delta_base(const std::filesystem::path& data_folder, const std::filesystem::path& artifact,
                       std::string_view version, std::string_view installation) {
  const std::filesystem::path folder = data_folder / kDeltaBaseFolderName;
  const std::filesystem::path kept = folder / kDeltaBaseArtifactName;
  const std::filesystem::path record_path = folder / kDeltaBaseRecordName;
  auto source = os::NewFile::open_written(artifact);
  if (!source) return cannot_keep(artifact, source.error().message);
  auto length = source->size();
  if (!length) return cannot_keep(artifact, length.error().message);

  if (auto made = os::create_private_directories(folder); !made) return cannot_keep(folder, made.error().message);
  if (!os::is_own_directory(folder)) return cannot_keep(folder, "it is not a folder of the user's own");
  // Both paths are tested before either is touched, so that a foreign record cannot cost the user
  // the artifact beside it.
  for (const std::filesystem::path& entry : {kept, record_path}) {
    if (auto foreign = foreign_entry(entry)) return cannot_keep(entry, *foreign);
  }
  // From here the earlier base goes whatever becomes of this one: it is of another version.
  std::error_code ignored;
  // The record goes before the artifact changes: without it open_delta_base() finds nothing,
  // whatever state the artifact is in.
  std::filesystem::remove(record_path, ignored);
  // Both ends count: 1 byte and exactly 16777216 bytes are kept. The refused artifact itself stays
  // where it was.
  if (*length == 0 || *length > kMaxDeltaBaseBytes) {
    std::filesystem::remove(kept, ignored);
    return cannot_keep(artifact, "its " + std::to_string(*length) + " bytes are not between 1 and " +
                                     std::to_string(kMaxDeltaBaseBytes));
  }

  // Closed before the rename, which Windows refuses for an open file.
  source->close();
  std::error_code renamed;
  std::filesystem::rename(artifact, kept, renamed);
  // Any failed rename leads to the copy, not just one across file systems. The copy holds the
  // whole artifact in memory, which the size check above bounds.
  if (renamed) {
    auto reopened = os::NewFile::open_written(artifact);
    auto contents = reopened ? read_whole(*reopened, *length) : std::unexpected(reopened.error());
    if (!contents) {
      std::filesystem::remove(kept, ignored);
      return cannot_keep(artifact, contents.error().message);
    }
    if (auto written = os::replace_file_atomically(kept, *contents); !written) {
      std::filesystem::remove(kept, ignored);
      return cannot_keep(kept, written.error().message);
    }
    reopened->close();
    // The base is already whole at its new place, so a leftover original is no reason to fail.
    std::filesystem::remove(artifact, ignored);
  }
  const BaseRecord record{std::string(version), std::string(installation), *length};
  // After a successful move the artifact is no longer at its old path, so when this write fails it
  // is gone from both places and the caller cannot try again with it.
  if (auto written = os::replace_file_atomically(record_path, record_text(record)); !written) {
    std::filesystem::remove(kept, ignored);
    return cannot_keep(record_path, written.error().message);
  }
  return {};
}

std::optional<DeltaBase> open_delta_base(const std::filesystem::path& data_folder, std::string_view version,
                                         std::string_view installation) {
  const std::filesystem::path folder = data_folder / kDeltaBaseFolderName;
  if (!os::is_own_directory(folder)) return std::nullopt;
  auto text = os::read_own_small_file(folder / kDeltaBaseRecordName, kMaxRecordBytes);
  if (!text || !*text || (*text)->size() > kMaxRecordBytes) return std::nullopt;
  const auto record = parse_record(**text);
  // Exact text comparison: a record of 1.2.0 does not serve 1.2.1, nor one that differs only in
  // how the version is written.
  if (!record || record->version != version || record->installation != installation) return std::nullopt;
  if (record->length == 0 || record->length > kMaxDeltaBaseBytes) return std::nullopt;
  auto file = os::NewFile::open_written(folder / kDeltaBaseArtifactName);
  if (!file) return std::nullopt;
  auto size = file->size();
  // The size comes from the open handle, and the mapping is held to the same length below, so
  // bytes() covers exactly what the record describes.
  if (!size || *size != record->length) return std::nullopt;
  auto mapping = file->map();
  if (!mapping || mapping->bytes().size() != record->length) return std::nullopt;
  // The handle travels with its mapping. As the later member of DeltaBase, the mapping is
  // destroyed first.
  return DeltaBase{std::move(*file), std::move(*mapping)};
}

}  // namespace ervo::update
