/*
 * Unpacks a ZIP archive in two passes: each entry's name and type are checked and turned into a
 * plan, and only when all have passed are the entries written in archive order. A refused entry
 * therefore fails the call before anything is written, whereas a failure in the second pass leaves
 * the earlier entries in place. libzip pulls its bytes through ReaderSource from a ReadAt
 * function, and the in-memory overload wraps its span in one to take the same path. A separate
 * search picks an installer from the top level of a directory.
 */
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

// zip_discard closes without writing anything back and also frees the source that the archive
// owns.
struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
// Matters only until the archive has opened; from then on the archive frees the source.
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

// Pairs init with fini on each return path, since libzip may store allocated text in the error. A
// copy would free that text twice, so copying is deleted.
struct ZipError {
  zip_error_t error;
  ZipError() { zip_error_init(&error); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
};

// The text belongs to the archive, so it is copied before the archive can be closed.
std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// One validated entry: its path components below the extraction directory, and whether it names a directory.
struct PlannedEntry {
  zip_uint64_t index = 0;
  // Holds no `..`, `.`, empty part or separator. The list is empty only for a directory entry such
  // as `./`, which names the extraction directory itself.
  std::vector<std::string> components;
  bool is_directory = false;
};

std::string refusal(std::string_view name, std::string_view reason) {
  return "refusing to extract the archive entry `" + std::string(name) + "`: " + std::string(reason);
}

// Archive names use "/"; some Windows tools write "\", which Windows treats as a separator too, so both split.
Result<PlannedEntry> plan_entry(zip_t* archive, zip_uint64_t index) {
  // The stored bytes, without libzip's conversion of the encoding, so the name that is checked is
  // the name that is used.
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw_name == nullptr) return fail(archive_error(archive));
  const std::string_view name = raw_name;

  PlannedEntry entry;
  entry.index = index;
  entry.is_directory = name.ends_with('/') || name.ends_with('\\');
  if (name.empty()) return fail(refusal(name, "it has no name"));
  // Refuses absolute paths and drive prefixes such as `C:` on every system, and with them any name
  // whose second character is a colon.
  if (name.front() == '/' || name.front() == '\\' || (name.size() >= 2 && name[1] == ':')) {
    return fail(refusal(name, "it would be written outside the update directory"));
  }
  std::size_t start = 0;
  // The last part has no separator after it, so `end` becomes the name's size and `start` then
  // passes it, which ends the loop. `a\b//./c.exe` gives `a`, `b` and `c.exe`; a `..` is refused
  // even where the path would stay inside, as in `a/../b`.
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
  // Only entries marked as made on Unix are read as carrying a mode; the others are judged by
  // their name alone.
  if (opsys == ZIP_OPSYS_UNIX) {
    // For example, attributes 0x81A40000 shift to 0x81A4, octal 0100644, and the mask leaves
    // 0100000, a regular file.
    const std::uint32_t type = (attributes >> 16) & kUnixTypeMask;
    if (type == kUnixSymbolicLink) return fail(refusal(name, "it is a symbolic link"));
    if (type == kUnixDirectory) entry.is_directory = true;
    // Type 0 means that no file type was stored, so the name decides; devices, pipes and sockets
    // are refused.
    if (type != 0 && type != kUnixRegularFile && type != kUnixDirectory) {
      return fail(refusal(name, "it is not a regular file"));
    }
  }
  return entry;
}

// "cannot extract <directory>/<entry path>: <message>".
std::unexpected<Error> extraction_failure(const std::filesystem::path& directory, const PlannedEntry& entry,
                                          const Error& error) {
  std::filesystem::path path = directory;
  for (const std::string& component : entry.components) {
    path /= std::filesystem::path(std::u8string(component.begin(), component.end()));
  }
  const std::u8string text = path.u8string();
  return fail("cannot extract " + std::string(text.begin(), text.end()) + ": " + error.message);
}

Status write_entry(zip_t* archive, os::DirectoryWriter& root, const std::filesystem::path& directory,
                   const PlannedEntry& entry) {
  if (entry.components.empty()) return {};
  if (entry.is_directory) {
    if (auto made = root.make_directories(entry.components, entry.components.size()); !made) {
      return extraction_failure(directory, entry, made.error());
    }
    return {};
  }
  // An archive need not list its directories, so the parents are made here: for
  // `bin/x64/setup.exe` the first two components.
  if (auto made = root.make_directories(entry.components, entry.components.size() - 1); !made) {
    return extraction_failure(directory, entry, made.error());
  }

  // Opened before the target is created, so an entry that libzip cannot open leaves no empty file
  // behind.
  ZipFile source(zip_fopen_index(archive, entry.index, 0));
  if (!source) return fail(archive_error(archive));
  auto target = root.create_file(entry.components);
  if (!target) return extraction_failure(directory, entry, target.error());

  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (true) {
    // Reading goes on until 0 because libzip reports a checksum mismatch as a negative result at
    // the end of the data.
    const zip_int64_t read = zip_fread(source.get(), buffer.data(), buffer.size());
    if (read < 0) return fail(zip_file_strerror(source.get()));
    if (read == 0) break;
    auto written = (*target)->write_all(std::span(buffer.data(), static_cast<std::size_t>(read)));
    if (!written) return extraction_failure(directory, entry, written.error());
  }
  // Closed explicitly, so that an error which appears only on closing still fails the extraction.
  if (auto closed = (*target)->close(); !closed) return extraction_failure(directory, entry, closed.error());
  return {};
}

// The archive as libzip reads it: a seekable source whose bytes come from the caller's read function. It lives on
// the stack of extract_zip, longer than the archive that reads it.
struct ReaderSource {
  std::uint64_t size = 0;
  // Not owned: the function must stay valid until the archive is closed.
  const ReadAt* read_at = nullptr;
  std::uint64_t position = 0;
  zip_error_t error{};

  // libzip drives the source through this one function. After a -1 it asks for the details with
  // ZIP_SOURCE_ERROR, so a failing branch has to fill `error` first.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& self = *static_cast<ReaderSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self.position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Yields 0 at or past the end instead of a wrapped difference. With size 100 and position
        // 90, a request for 64 bytes is cut to 10.
        const std::uint64_t left = self.position < self.size ? self.size - self.position : 0;
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
        auto got = (*self.read_at)(self.position, std::span(static_cast<std::uint8_t*>(data), wanted));
        if (!got) {
          zip_error_set(&self.error, ZIP_ER_READ, 0);
          return -1;
        }
        self.position += *got;
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = self.size;
        stat->valid |= ZIP_STAT_SIZE;
        // libzip expects the number of bytes filled in here, not 0.
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self.error, data, length);
      case ZIP_SOURCE_SEEK: {
        // Resolves offsets from the start, the current position or the end, and sets `error` for a
        // target outside the archive; the position then stays as it was.
        const zip_int64_t target = zip_source_seek_compute_offset(self.position, self.size, data, length, &self.error);
        if (target < 0) return -1;
        self.position = static_cast<std::uint64_t>(target);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self.position);
      case ZIP_SOURCE_SUPPORTS:
        // Has to match the cases handled here, with -1 ending the list. Seek and tell are needed
        // because a ZIP file's directory of entries stands at its end.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

Status extract_zip(std::span<const std::uint8_t> archive_bytes, const std::filesystem::path& directory) {
  // Captures the span, not the bytes; the caller's memory has to last only for this call.
  const ReadAt from_memory = [archive_bytes](std::uint64_t offset,
                                             std::span<std::uint8_t> into) -> Result<std::size_t> {
    if (offset >= archive_bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(into.size(), archive_bytes.size() - offset);
    std::copy_n(archive_bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
    return count;
  };
  return extract_zip(archive_bytes.size(), from_memory, directory);
}

Status extract_zip(std::uint64_t size, const ReadAt& read_at, const std::filesystem::path& directory) {
  ZipError error;
  ReaderSource reader{.size = size, .read_at = &read_at};
  zip_error_init(&reader.error);
  // Declared before the archive and so destroyed after it, because closing the archive can still
  // call back into `reader`.
  struct ErrorCleanup {
    zip_error_t* error;
    ~ErrorCleanup() { zip_error_fini(error); }
  } reader_error_cleanup{&reader.error};
  ZipSource source(zip_source_function_create(&ReaderSource::callback, &reader, &error.error));
  if (!source) return fail(zip_error_strerror(&error.error));
  // ZIP_CHECKCONS asks for stricter consistency checks and makes opening fail when they do. On
  // failure the source still belongs to `source`.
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
    if (auto written = write_entry(archive.get(), **root, directory, entry); !written) return written;
  }
  return {};
}

std::optional<std::filesystem::path> find_top_level_installer(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::filesystem::path extension = entry.path().extension();
    // is_regular_file follows links, so the symlink test is needed to leave out a link to a file.
    // Extensions are compared exactly, in lower case.
    if ((extension == ".exe" || extension == ".msi") && entry.is_regular_file(error) && !entry.is_symlink(error)) {
      candidates.push_back(entry.path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Directory order is unspecified; taking the smallest path makes the choice repeatable, so
  // `a.msi` wins over `setup.exe`.
  return *std::ranges::min_element(candidates);
}

}  // namespace ervo::update
