// minisign signatures of release artifacts, with the trusted comment the shell's signed-version rule reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"
#include "release/key_files.hpp"

namespace ervo::release {

enum class SignatureKind {
  kPrehashed,  // "ED": Ed25519 over the artifact's BLAKE2b-512 hash
  kLegacy,     // "Ed": Ed25519 over the artifact bytes
};

// "timestamp:T<TAB>file:NAME<TAB>version:V". The file name and the version must be UTF-8 without control
// characters (a tab in a file name could smuggle in a "version:" field of its own, a line feed would break the
// signature file), the version must be one the manifest can carry, and the whole must fit minisign's limit on
// trusted comments. Any thread.
Result<std::string> release_trusted_comment(std::uint64_t unix_seconds, std::string_view file_name,
                                            std::string_view version);

// The four-line signature file of `artifact` by `key`. Any thread.
std::string signature_file_text(const SecretKey& key, std::span<const std::uint8_t> artifact,
                                std::string_view trusted_comment, SignatureKind kind);

}  // namespace ervo::release
