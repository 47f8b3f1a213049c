/*
 * Unpacks a ZIP archive below a directory with libzip, and writes only once the whole archive was
 * judged. extract_zip first bounds the central directory from the raw end records, then opens the
 * archive over a ReaderSource, checks the entries with plan_entry and compares the sum of their
 * sizes with the free space. A second pass writes them one by one through a single
 * os::DirectoryWriter, while one SpaceWatch counts the bytes across entries. The overload for
 * bytes in memory wraps them in a ReadAt and takes the same path. find_top_level_installer then
 * picks an installer out of a directory.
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
#include <utility>
#include <vector>

#include "os/directory_writer.hpp"
#include "update/handoff/update_directory.hpp"

namespace ervo::update {
namespace {

// Discards instead of closing: zip_close would write changes back, and this archive is only read.
// Discarding also frees the source that the archive owns.
struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
// Runs only while the source has not passed to an archive, that is, when opening the archive
// failed.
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

// Pairs init with fini, because a zip_error_t may own an allocated message. A copy would free that
// message twice, hence no copying.
struct ZipError {
  zip_error_t error;
  ZipError() { zip_error_init(&error); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
};

// Copies the UTF-8 bytes as they are. On Windows path.string() would convert to the code page
// instead, which can fail or lose characters.
std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// "cannot read the archive <path>: <message>", without the path when it has none.
std::string archive_failure(const ExtractionSpace& space, std::string_view message) {
  constexpr std::string_view kStep = "cannot read the archive";
  if (space.archive_path.empty()) return std::string(kStep) + ": " + std::string(message);
  return file_step_error(kStep, space.archive_path, message);
}

// Reads the last error stored in the archive, so it has to be called before another libzip call on
// the same archive replaces it.
std::string archive_error(zip_t* archive, const ExtractionSpace& space) {
  return archive_failure(space, zip_strerror(archive));
}

// The reader's message for a failed open; its "File already exists" there means two entries of one name.
std::string open_error(zip_error_t* error, const ExtractionSpace& space) {
  const std::string message = zip_error_strerror(error);
  if (zip_error_code_zip(error) == ZIP_ER_EXISTS) {
    return archive_failure(space, "two of its entries have the same name (" + message + ")");
  }
  return archive_failure(space, message);
}

// One validated entry: its path components below the extraction directory, and whether it names a directory.
struct PlannedEntry {
  zip_uint64_t index = 0;
  // Holds no separators, empty parts, "." or "..". An empty list occurs only for a directory entry
  // such as "./" and means the extraction directory itself.
  std::vector<std::string> components;
  bool is_directory = false;
};

std::string refusal(std::string_view name, std::string_view reason) {
  return "refusing to extract the archive entry `" + std::string(name) + "`: " + std::string(reason);
}

// Archive names use "/"; some Windows tools write "\", which Windows treats as a separator too, so both split.
Result<PlannedEntry> plan_entry(zip_t* archive, zip_uint64_t index, const ExtractionSpace& space) {
  // The raw flag returns the stored bytes without converting the character set, so the name that
  // is checked is the name that is written. The text belongs to the archive; the components below
  // are copies.
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw_name == nullptr) return fail(archive_error(archive, space));
  const std::string_view name = raw_name;

  PlannedEntry entry;
  entry.index = index;
  entry.is_directory = name.ends_with('/') || name.ends_with('\\');
  if (name.empty()) return fail(refusal(name, "it has no name"));
  // Besides absolute names this catches drive names, both "C:/x" and "C:x". Any name with a colon
  // in second place is refused, "a:b" too, on every platform.
  if (name.front() == '/' || name.front() == '\\' || (name.size() >= 2 && name[1] == ':')) {
    return fail(refusal(name, "it would be written outside the update directory"));
  }
  std::size_t start = 0;
  // Splits at either separator: "a//./b" gives "a" and "b". A ".." is refused even where it would
  // stay inside, as in "a/../b". With "a/" the loop runs once more at start == size, finds an
  // empty component and skips it; end + 1 then goes past the size and ends the loop.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") return fail(refusal(name, "it would be written outside the update directory"));
    if (!component.empty() && component != ".") entry.components.emplace_back(component);
    start = end + 1;
  }
  // Only separators and dots were left. "./" is harmless, as there is nothing to create, while "."
  // without a separator would be a file without a name.
  if (entry.components.empty()) {
    if (entry.is_directory) return entry;
    return fail(refusal(name, "it has no name"));
  }

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return fail(archive_error(archive, space));
  }
  // The upper half of the attributes holds a Unix mode only if the entry was made on a Unix host;
  // for others those bits are not read as one.
  if (opsys == ZIP_OPSYS_UNIX) {
    // Example: attributes 0xA1FF0000 shifted by 16 give 0xA1FF, octal 0120777; the mask leaves
    // 0120000, a symbolic link.
    const std::uint32_t type = (attributes >> 16) & kUnixTypeMask;
    if (type == kUnixSymbolicLink) return fail(refusal(name, "it is a symbolic link"));
    // The mode can make a directory of an entry whose name has no trailing separator.
    if (type == kUnixDirectory) entry.is_directory = true;
    // Type 0 passes, since tools may store permissions without a type. Devices, pipes and sockets
    // end here.
    if (type != 0 && type != kUnixRegularFile && type != kUnixDirectory) {
      return fail(refusal(name, "it is not a regular file"));
    }
  }
  return entry;
}

// "cannot extract <directory>/<entry path>: <message>".
std::unexpected<Error> extraction_failure(const std::filesystem::path& directory, const PlannedEntry& entry,
                                          std::string_view message) {
  // Joined only for the message; the writing itself hands the separate components to the
  // DirectoryWriter.
  std::filesystem::path path = directory;
  for (const std::string& component : entry.components) {
    path /= std::filesystem::path(std::u8string(component.begin(), component.end()));
  }
  return fail("cannot extract " + path_text(path) + ": " + std::string(message));
}

std::unexpected<Error> extraction_failure(const std::filesystem::path& directory, const PlannedEntry& entry,
                                          const Error& error) {
  return extraction_failure(directory, entry, error.message);
}

// What the archive's directory says an entry writes.
Result<std::uint64_t> entry_size(zip_t* archive, zip_uint64_t index, const ExtractionSpace& space) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return fail(archive_error(archive, space));
  // libzip marks in `valid` which fields it filled. The size is the uncompressed one, on which
  // both the sum before writing and the limit in write_entry rest.
  if ((stat.valid & ZIP_STAT_SIZE) == 0) return fail(archive_failure(space, "an entry has no size"));
  return stat.size;
}

// The extraction's look at the free space: all it wrote, against the whole update's margin.
class SpaceWatch {
 public:
  SpaceWatch(const ExtractionSpace& space, const std::filesystem::path& directory, std::uint64_t margin)
      : watch_(space.free_bytes, directory, "the extraction"), margin_(margin) {}

  // Takes the bytes of one write but reports the running total over all entries: writes of 65536
  // and 100 bytes are reported as 65536, then 65636.
  Status wrote(std::uint64_t bytes) {
    written_ += bytes;
    return watch_.written(written_, margin_);
  }

 private:
  FreeSpaceWatch watch_;
  const std::uint64_t margin_;
  std::uint64_t written_ = 0;
};

// Expects an entry from plan_entry and the size from entry_size for the same index. The source is
// opened before the target is created, so an entry that cannot be opened leaves no empty file
// behind.
Status write_entry(zip_t* archive, os::DirectoryWriter& root, const std::filesystem::path& directory,
                   const PlannedEntry& entry, std::uint64_t size, SpaceWatch& watch) {
  if (entry.components.empty()) return {};
  if (entry.is_directory) {
    if (auto made = root.make_directories(entry.components, entry.components.size()); !made) {
      return extraction_failure(directory, entry, made.error());
    }
    return {};
  }
  // For "a/b/c.exe" this makes "a" and "a/b". The subtraction cannot wrap, because empty component
  // lists returned above.
  if (auto made = root.make_directories(entry.components, entry.components.size() - 1); !made) {
    return extraction_failure(directory, entry, made.error());
  }

  ZipFile source(zip_fopen_index(archive, entry.index, 0));
  if (!source) return extraction_failure(directory, entry, zip_strerror(archive));
  auto target = root.create_file(entry.components);
  if (!target) return extraction_failure(directory, entry, target.error());

  std::array<std::uint8_t, 64 * 1024> buffer{};
  std::uint64_t left = size;
  while (true) {
    // Has to go on until 0 is returned: libzip compares the checksum when it reaches the end of
    // the data and reports a mismatch as a negative result.
    const zip_int64_t read = zip_fread(source.get(), buffer.data(), buffer.size());
    if (read < 0) return extraction_failure(directory, entry, zip_file_strerror(source.get()));
    if (read == 0) break;
    const auto count = static_cast<std::uint64_t>(read);
    // What the space check counted on is all an entry may write.
    if (count > left) {
      // Checked before the write: with 100 bytes declared and 120 read, none of the 120 reach the
      // disk. It also keeps the subtraction below from wrapping.
      return extraction_failure(
          directory, entry, "it holds more than the " + std::to_string(size) + " bytes the archive's directory gives");
    }
    left -= count;
    auto written = (*target)->write_all(std::span(buffer.data(), static_cast<std::size_t>(read)));
    if (!written) return extraction_failure(directory, entry, written.error());
    if (auto room = watch.wrote(count); !room) return room;
  }
  // Closed explicitly because a file system may report a failed write only at this point, and a
  // destructor could not return it.
  if (auto closed = (*target)->close(); !closed) return extraction_failure(directory, entry, closed.error());
  return {};
}

// The archive as libzip reads it: a seekable source whose bytes come from the caller's read function. It lives on
// the stack of extract_zip, longer than the archive that reads it.
struct ReaderSource {
  std::uint64_t size = 0;
  // Borrowed from the caller of extract_zip, which has to keep it alive during the call.
  const ReadAt* read_at = nullptr;
  std::uint64_t position = 0;
  zip_error_t error{};

  // libzip drives the source through this one function. Failure takes two steps: a command stores
  // its error and returns -1, then libzip fetches the error with ZIP_SOURCE_ERROR.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& self = *static_cast<ReaderSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self.position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Keeps reads inside the archive: with size 1000, position 900 and length 4096, 100 bytes
        // are asked for. At the end nothing is left, and the 0 returned tells libzip so.
        const std::uint64_t left = self.position < self.size ? self.size - self.position : 0;
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
        auto got = (*self.read_at)(self.position, std::span(static_cast<std::uint8_t*>(data), wanted));
        if (!got) {
          zip_error_set(&self.error, ZIP_ER_READ, 0);
          return -1;
        }
        // Moves by what was delivered, not by what was wanted, so a short read continues at the
        // right place.
        self.position += *got;
        return static_cast<zip_int64_t>(*got);
      }
      case ZIP_SOURCE_CLOSE:
      // Nothing to release here, as the state belongs to extract_zip.
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = self.size;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self.error, data, length);
      case ZIP_SOURCE_SEEK: {
        // Resolves offsets from the start, the current position or the end, and stores an error
        // when the result lies outside the archive.
        const zip_int64_t target = zip_source_seek_compute_offset(self.position, self.size, data, length, &self.error);
        if (target < 0) return -1;
        self.position = static_cast<std::uint64_t>(target);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self.position);
      case ZIP_SOURCE_SUPPORTS:
        // Has to match the cases above; -1 ends the list. Seek and tell must be in it, since
        // libzip opens archives only from seekable sources.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The largest number of entries and directory size that any end record the reader could take (the end of central
// directory records within the last 64 KiB, and the ZIP64 ones they point to) announces.
struct DirectoryExtent {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Goes from the last byte to the first: 34 12 (hex) with width 2 gives 0x12, then 0x1234. The
// caller makes sure that at + width is within `bytes`; a width up to 8 fits the result.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = (value << 8) | bytes[at + i - 1];
  return value;
}

bool has_signature(std::span<const std::uint8_t> bytes, std::size_t at, std::uint8_t third, std::uint8_t fourth) {
  return at + 4 <= bytes.size() && bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == third &&
         bytes[at + 3] == fourth;
}

// Makes one read and returns what it got, which may be shorter than `length`; callers go by the
// size of the result.
Result<std::vector<std::uint8_t>> read_exactly(const ReadAt& read_at, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  auto got = read_at(offset, bytes);
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);
  return bytes;
}

// Scans the raw bytes before libzip allocates anything for the directory. The scan goes on after a
// hit, because an archive comment may contain bytes that look like an end record; the maximum
// covers whichever one is used.
Result<DirectoryExtent> largest_directory(std::uint64_t size, const ReadAt& read_at) {
  constexpr std::size_t kEndRecord = 22;
  constexpr std::size_t kLocator = 20;
  constexpr std::size_t kZip64EndRecord = 56;
  constexpr std::size_t kMaxComment = 65535;
  // At most 22 + 65535 + 20 = 65577 bytes: an end record with the longest comment, and the ZIP64
  // locator before it. A smaller archive is read whole, so the offset size - tail_length is 0 and
  // never wraps.
  const std::size_t tail_length =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecord + kMaxComment + kLocator));
  auto tail = read_exactly(read_at, size - tail_length, tail_length);
  if (!tail) return std::unexpected(tail.error());
  DirectoryExtent extent;
  // A tail shorter than 22 bytes is not scanned at all; the extent stays zero and opening the
  // archive has to refuse it.
  for (std::size_t at = 0; at + kEndRecord <= tail->size(); ++at) {
    if (!has_signature(*tail, at, 5, 6)) continue;
    // An end record holds the entry count for this disk at 8 and the total at 10; the larger
    // counts, so understating one of them does not help. The directory's size is at 12.
    extent.entries = std::max({extent.entries, little_endian(*tail, at + 8, 2), little_endian(*tail, at + 10, 2)});
    extent.bytes = std::max(extent.bytes, little_endian(*tail, at + 12, 4));
    // A ZIP64 locator stands directly before the end record, and 8 bytes into it is the offset of
    // the ZIP64 end record.
    if (at < kLocator || !has_signature(*tail, at - kLocator, 6, 7)) continue;
    const std::uint64_t record_at = little_endian(*tail, at - kLocator + 8, 8);
    if (record_at >= size) continue;
    auto record = read_exactly(read_at, record_at, kZip64EndRecord);
    if (!record) return std::unexpected(record.error());
    // A locator that leads to anything but a complete ZIP64 record is ignored, and the scan goes
    // on. In the record the two counts are at 24 and 32, the directory's size at 40.
    if (record->size() < kZip64EndRecord || !has_signature(*record, 0, 6, 6)) continue;
    extent.entries = std::max({extent.entries, little_endian(*record, 24, 8), little_endian(*record, 32, 8)});
    extent.bytes = std::max(extent.bytes, little_endian(*record, 40, 8));
  }
  return extent;
}

}  // namespace

Status extract_zip(std::span<const std::uint8_t> archive_bytes, const std::filesystem::path& directory,
                   const ExtractionSpace& space) {
  const ReadAt from_memory = [archive_bytes](std::uint64_t offset,
                                             std::span<std::uint8_t> into) -> Result<std::size_t> {
    // An offset at or past the end reads nothing, which also keeps the subtraction below from
    // wrapping. With 1000 bytes, offset 990 and room for 64, 10 are copied.
    if (offset >= archive_bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(into.size(), archive_bytes.size() - offset);
    std::copy_n(archive_bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
    return count;
  };
  return extract_zip(archive_bytes.size(), from_memory, directory, space);
}

// A failure before the second loop has written nothing. One inside it can leave earlier entries
// and a partly written file, which this function does not remove.
Status extract_zip(std::uint64_t size, const ReadAt& read_at, const std::filesystem::path& directory,
                   const ExtractionSpace& space) {
  // The reader holds the whole directory it is told of: its size is looked at first.
  auto extent = largest_directory(size, read_at);
  if (!extent) return fail(archive_failure(space, extent.error().message));
  if (extent->entries > kMaxArchiveEntries) {
    return fail(archive_failure(space, "it has " + std::to_string(extent->entries) + " entries, more than the " +
                                           std::to_string(kMaxArchiveEntries) + " an update may hold"));
  }
  if (extent->bytes > kMaxArchiveDirectoryBytes) {
    return fail(archive_failure(space, "its directory has " + std::to_string(extent->bytes) + " bytes, more than the " +
                                           mebibytes(kMaxArchiveDirectoryBytes) + " an update may hold"));
  }

  ZipError error;
  ReaderSource reader{.size = size, .read_at = &read_at};
  zip_error_init(&reader.error);
  // Declared before `source` and `archive`, so it is destroyed after them: both may still call
  // into the reader while they are freed.
  struct ErrorCleanup {
    zip_error_t* error;
    ~ErrorCleanup() { zip_error_fini(error); }
  } reader_error_cleanup{&reader.error};
  ZipSource source(zip_source_function_create(&ReaderSource::callback, &reader, &error.error));
  if (!source) return fail(archive_failure(space, zip_error_strerror(&error.error)));
  // libzip takes over the source only on success. After a failure `source` still frees it; after
  // success it has to be released, or it would be freed twice. ZIP_CHECKCONS adds libzip's
  // stricter consistency checks.
  ZipArchive archive(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error.error));
  if (!archive) return fail(open_error(&error.error, space));
  source.release();  // the archive owns it now

  const zip_int64_t signed_count = zip_get_num_entries(archive.get(), 0);
  if (signed_count < 0) return fail(archive_error(archive.get(), space));
  const auto count = static_cast<zip_uint64_t>(signed_count);
  // Every entry is judged, and what they write is summed, before anything is written; nothing of it is kept but
  // the sum (the entries are read again one by one to be written).
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < count; ++index) {
    auto entry = plan_entry(archive.get(), index, space);
    if (!entry) return std::unexpected(entry.error());
    auto entry_bytes = entry_size(archive.get(), index, space);
    if (!entry_bytes) return std::unexpected(entry_bytes.error());
    // Stops at the maximum instead of wrapping, since a wrapped sum would make a huge archive look
    // small: UINT64_MAX - 10 plus 20 gives UINT64_MAX, not 9.
    total = *entry_bytes > UINT64_MAX - total ? UINT64_MAX : total + *entry_bytes;
  }
  // `total` is what this call writes; the sum with written_beside is only used to work out the
  // margin.
  const std::uint64_t update_bytes =
      total > UINT64_MAX - space.written_beside ? UINT64_MAX : total + space.written_beside;
  // Without a free_bytes function there is no check before writing.
  if (space.free_bytes) {
    auto free = space.free_bytes();
    if (!free) return fail(file_step_error("cannot read the free space for", directory, free.error().message));
    if (!fits_with_margin(*free, total, update_bytes)) {
      return fail(file_step_error("not enough free space to extract the archive in", directory,
                                  std::to_string(total) + " bytes to write, " + std::to_string(*free) +
                                      " bytes free, of which an update keeps " +
                                      mebibytes(free_space_margin(update_bytes))));
    }
  }

  auto root = os::DirectoryWriter::open(directory);
  if (!root) return fail(file_step_error("cannot open the update folder", directory, root.error().message));
  SpaceWatch watch(space, directory, free_space_margin(update_bytes));
  for (zip_uint64_t index = 0; index < count; ++index) {
    auto entry = plan_entry(archive.get(), index, space);
    if (!entry) return std::unexpected(entry.error());
    auto entry_bytes = entry_size(archive.get(), index, space);
    if (!entry_bytes) return std::unexpected(entry_bytes.error());
    if (auto written = write_entry(archive.get(), **root, directory, *entry, *entry_bytes, watch); !written) {
      return written;
    }
  }
  return {};
}

// Looks at direct children only and compares extensions exactly, in lower case. A directory that
// cannot be opened gives an empty iteration and so no result.
std::optional<std::filesystem::path> find_top_level_installer(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::filesystem::path extension = entry.path().extension();
    // is_regular_file follows links, so a link to a program would pass without the separate
    // question.
    if ((extension == ".exe" || extension == ".msi") && entry.is_regular_file(error) && !entry.is_symlink(error)) {
      candidates.push_back(entry.path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Directory order is unspecified; the smallest path makes the choice repeatable: of "b.msi" and
  // "a.exe" it is "a.exe".
  return *std::ranges::min_element(candidates);
}

}  // namespace ervo::update
