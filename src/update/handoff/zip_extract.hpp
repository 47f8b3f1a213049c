// Safe extraction of a ZIP archive held in memory into a directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "os/error.hpp"

namespace ervo::update {

// Extracts every entry of `archive` under `directory`, which must exist and be empty. Entries that would land outside
// it (absolute names, drive letters, ".." components) and symbolic links are refused before anything is written.
// Files are created exclusively, mode 0600. Errors: the ZIP reader's message, a refusal naming the entry, or the
// operating system's message. Runs on the calling thread (the update worker).
Status extract_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& directory);

// The first regular file at the top level of `directory`, by name in byte order, whose extension is exactly "exe" or
// "msi"; nothing when there is none. Any thread.
std::optional<std::filesystem::path> find_top_level_installer(const std::filesystem::path& directory);

}  // namespace ervo::update
