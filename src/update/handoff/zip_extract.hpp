// Safe extraction of a ZIP archive, read in pieces from a file (or from memory), into a directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "os/error.hpp"
#include "update/handoff/free_space.hpp"

namespace ervo::update {

// The most entries, and the largest central directory, an archive may have: the reader holds its whole directory,
// about 0.5 KiB an entry besides the names, which these keep far below the update helper's 64 MiB.
inline constexpr std::uint64_t kMaxArchiveEntries = 65535;
inline constexpr std::uint64_t kMaxArchiveDirectoryBytes = 8 * kMebibyte;

// What an extraction is told besides the archive: its name for messages, and the space it may take.
struct ExtractionSpace {
  std::filesystem::path archive_path;  // names the archive in messages; empty: "the archive"
  std::uint64_t written_beside = 0;    // bytes of the same update already on that file system (the artifact)
  FreeBytes free_bytes;                // the free space there; empty: not counted
};

// Extracts every entry of `archive` under `directory`, which must exist and be empty. Refused before anything is
// written: more than kMaxArchiveEntries entries or a larger directory, entries that would land outside it (absolute
// names, drive letters, ".." components), symbolic links, and sizes (the archive's directory gives what each entry
// writes) that do not fit the free space with the margin of the whole update (free_space.hpp). An entry that holds
// more than its size stops the extraction, and so does free space that falls under that margin meanwhile. Files are
// created exclusively, mode 0600. Errors read "<step> <path>: <message>" with the ZIP reader's or the operating
// system's message, or are a refusal naming the entry. Runs on the calling thread (the update worker).
Status extract_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& directory,
                   const ExtractionSpace& space = {});

// Reads up to `into.size()` bytes of the archive at `offset`; fewer only at its end.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The same for an archive of `size` bytes read through `read_at` a piece at a time (the archive file is neither held
// nor mapped: memory use does not grow with its size). Nothing past `size` is ever read.
Status extract_zip(std::uint64_t size, const ReadAt& read_at, const std::filesystem::path& directory,
                   const ExtractionSpace& space = {});

// The first regular file at the top level of `directory`, by name in byte order, whose extension is exactly "exe" or
// "msi"; nothing when there is none. Any thread.
std::optional<std::filesystem::path> find_top_level_installer(const std::filesystem::path& directory);

}  // namespace ervo::update
