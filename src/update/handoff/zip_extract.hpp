// Safe extraction of a ZIP archive, read in pieces from a file (or from memory), into a directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "os/error.hpp"

namespace ervo::update {

// Extracts every entry of `archive` under `directory`, which must exist and be empty. Entries that would land outside
// it (absolute names, drive letters, ".." components) and symbolic links are refused before anything is written.
// Files are created exclusively, mode 0600. Errors: the ZIP reader's message, a refusal naming the entry, or the
// operating system's message. Runs on the calling thread (the update worker).
Status extract_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& directory);

// Reads up to `into.size()` bytes of the archive at `offset`; fewer only at its end.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The same for an archive of `size` bytes read through `read_at` a piece at a time (the archive file is neither held
// nor mapped: memory use does not grow with its size).
Status extract_zip(std::uint64_t size, const ReadAt& read_at, const std::filesystem::path& directory);

// The first regular file at the top level of `directory`, by name in byte order, whose extension is exactly "exe" or
// "msi"; nothing when there is none. Any thread.
std::optional<std::filesystem::path> find_top_level_installer(const std::filesystem::path& directory);

}  // namespace ervo::update
