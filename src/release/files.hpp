// Reading the tool's input files whole, with messages that name the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "release/secret.hpp"

namespace ervo::release {

// An artifact, in memory (the shell holds and verifies it the same way). One larger than the shell downloads
// (the build setting ERVO_UPDATER_MAX_ARTIFACT_BYTES, the shell's own limit) is refused unread.
Result<std::vector<std::uint8_t>> read_artifact(const std::filesystem::path& path);

// Whether the artifact at `path` is a regular file the shell would download (see read_artifact), unread.
Status check_artifact_size(const std::filesystem::path& path);

// A key, signature or notes file; one larger than `max_bytes` is refused as not what it should be.
Result<std::string> read_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// A secret-key file, into storage that is wiped afterwards.
Status read_secret_file(const std::filesystem::path& path, SecretText& contents);

}  // namespace ervo::release
