#include "update/handoff/zip_extract.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/directory_writer.hpp"

namespace ervo::update {
namespace {

struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZipSourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFreer>;

// The file-type bits of the Unix mode that ZIP tools keep in the upper half of an entry's external attributes.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegularFile = 0100000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixSymbolicLink = 0120000;

struct ZipError {
  zip_error_t error;
  ZipError() { zip_error_init(&error); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
};

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// One validated entry: its path components below the extraction directory, and whether it names a directory.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::vector<std::string> components;
  bool is_directory = false;
};

std::string refusal(std::string_view name, std::string_view reason) {
  return "refusing to extract the archive entry `" + std::string(name) + "`: " + std::string(reason);
}

// Archive names use "/"; some Windows tools write "\", which Windows treats as a separator too, so both split.
Result<PlannedEntry> plan_entry(zip_t* archive, zip_uint64_t index) {
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw_name == nullptr) return fail(archive_error(archive));
  const std::string_view name = raw_name;

  PlannedEntry entry;
  entry.index = index;
  entry.is_directory = name.ends_with('/') || name.ends_with('\\');
  if (name.empty()) return fail(refusal(name, "it has no name"));
  if (name.front() == '/' || name.front() == '\\' || (name.size() >= 2 && name[1] == ':')) {
    return fail(refusal(name, "it would be written outside the update directory"));
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") return fail(refusal(name, "it would be written outside the update directory"));
    if (!component.empty() && component != ".") entry.components.emplace_back(component);
    start = end + 1;
  }
  if (entry.components.empty()) {
    if (entry.is_directory) return entry;
    return fail(refusal(name, "it has no name"));
  }

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return fail(archive_error(archive));
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    const std::uint32_t type = (attributes >> 16) & kUnixTypeMask;
    if (type == kUnixSymbolicLink) return fail(refusal(name, "it is a symbolic link"));
    if (type == kUnixDirectory) entry.is_directory = true;
    if (type != 0 && type != kUnixRegularFile && type != kUnixDirectory) {
      return fail(refusal(name, "it is not a regular file"));
    }
  }
  return entry;
}

Status write_entry(zip_t* archive, os::DirectoryWriter& root, const PlannedEntry& entry) {
  if (entry.components.empty()) return {};
  if (entry.is_directory) return root.make_directories(entry.components, entry.components.size());
  if (auto made = root.make_directories(entry.components, entry.components.size() - 1); !made) return made;

  ZipFile source(zip_fopen_index(archive, entry.index, 0));
  if (!source) return fail(archive_error(archive));
  auto target = root.create_file(entry.components);
  if (!target) return std::unexpected(target.error());

  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (true) {
    const zip_int64_t read = zip_fread(source.get(), buffer.data(), buffer.size());
    if (read < 0) return fail(zip_file_strerror(source.get()));
    if (read == 0) break;
    auto written = (*target)->write_all(std::span(buffer.data(), static_cast<std::size_t>(read)));
    if (!written) return written;
  }
  return (*target)->close();
}

}  // namespace

Status extract_zip(std::span<const std::uint8_t> archive_bytes, const std::filesystem::path& directory) {
  ZipError error;
  // The source reads the caller's buffer in place; the artifact is not copied.
  ZipSource source(zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error.error));
  if (!source) return fail(zip_error_strerror(&error.error));
  ZipArchive archive(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error.error));
  if (!archive) return fail(zip_error_strerror(&error.error));
  source.release();  // the archive owns it now

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail(archive_error(archive.get()));
  std::vector<PlannedEntry> entries;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    auto entry = plan_entry(archive.get(), index);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }

  auto root = os::DirectoryWriter::open(directory);
  if (!root) return std::unexpected(root.error());
  for (const PlannedEntry& entry : entries) {
    if (auto written = write_entry(archive.get(), **root, entry); !written) return written;
  }
  return {};
}

std::optional<std::filesystem::path> find_top_level_installer(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::filesystem::path extension = entry.path().extension();
    if ((extension == ".exe" || extension == ".msi") && entry.is_regular_file(error) && !entry.is_symlink(error)) {
      candidates.push_back(entry.path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  return *std::ranges::min_element(candidates);
}

}  // namespace ervo::update
