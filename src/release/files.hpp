// Reading the tool's input files whole, with messages that name the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "release/secret.hpp"

namespace ervo::release {

// An artifact of any size, in memory (the shell holds and verifies it the same way).
Result<std::vector<std::uint8_t>> read_artifact(const std::filesystem::path& path);

// A key, signature or notes file; one larger than `max_bytes` is refused as not what it should be.
Result<std::string> read_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// A secret-key file, into storage that is wiped afterwards.
Status read_secret_file(const std::filesystem::path& path, SecretText& contents);

}  // namespace ervo::release
