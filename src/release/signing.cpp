/*
 * Makes the trusted comment of a minisign signature and the signature file that carries it.
 * release_trusted_comment validates the fields and joins them into one tab-separated line;
 * signature_file_text signs the artifact and then signs that signature together with the comment.
 * The second function does not check the comment it is given, so a caller must pass one without
 * line feeds, such as the first returns.
 */
#include "release/signing.hpp"

#include <sodium.h>

#include <array>
#include <vector>

#include "core/text.hpp"
#include "release/base64_encode.hpp"
#include "update/check/manifest.hpp"

namespace ervo::release {
namespace {

// minisign refuses to read a trusted comment longer than this.
constexpr std::size_t kMaxTrustedCommentBytes = 8192 - 1;
constexpr std::string_view kUntrustedComment = "untrusted comment: signature from ervo-release secret key\n";

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, the bytes of multi-byte UTF-8 characters are negative and would all
    // count as below 0x20; the cast keeps a name with "é" in it acceptable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

Status check_field(std::string_view what, std::string_view value) {
  if (value.empty()) return fail("the " + std::string(what) + " is empty");
  if (!text::is_valid_utf8(value)) return fail("the " + std::string(what) + " is not valid UTF-8");
  if (has_control_character(value)) {
    return fail("the " + std::string(what) + " " + text::json_quote(value) +
                " holds a control character (a tab, a line feed, ...), which a trusted comment cannot carry");
  }
  return {};
}

std::array<std::uint8_t, 64> ed25519_sign(const SecretKey& key, const std::uint8_t* message, std::size_t length) {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message, length, key.ed25519.data());
  return signature;
}

}  // namespace

Result<std::string> release_trusted_comment(std::uint64_t unix_seconds, std::string_view file_name,
                                            std::string_view version) {
  if (auto checked = check_field("file name", file_name); !checked) return std::unexpected(checked.error());
  if (auto checked = check_field("version", version); !checked) return std::unexpected(checked.error());
  if (auto parsed = update::parse_manifest_version(version); !parsed) {
    return fail("the version " + text::json_quote(version) +
                " is not a SemVer 2.0.0 version: " + parsed.error().message);
  }
  // For time 1700000000, file app.exe and version 1.2.0 this gives 20 + 13 + 14 = 47 bytes, tabs
  // included.
  std::string comment = "timestamp:" + std::to_string(unix_seconds) + "\tfile:" + std::string(file_name) +
                        "\tversion:" + std::string(version);
  if (comment.size() > kMaxTrustedCommentBytes) {
    return fail("the trusted comment would be " + std::to_string(comment.size()) +
                " bytes long; minisign reads at most " + std::to_string(kMaxTrustedCommentBytes));
  }
  return comment;
}

std::string signature_file_text(const SecretKey& key, std::span<const std::uint8_t> artifact,
                                std::string_view trusted_comment, SignatureKind kind) {
  std::array<std::uint8_t, 64> signature{};
  if (kind == SignatureKind::kPrehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // The digest is 64 bytes long and unkeyed; those bytes are then signed as an ordinary Ed25519
    // message.
    crypto_generichash(digest.data(), digest.size(), artifact.data(), artifact.size(), nullptr, 0);
    signature = ed25519_sign(key, digest.data(), digest.size());
  } else {
    signature = ed25519_sign(key, artifact.data(), artifact.size());
  }

  // Two algorithm bytes, the 8-byte key id and the 64-byte signature make 74 bytes, or 100
  // characters in base64.
  std::vector<std::uint8_t> signature_line = {
      'E', kind == SignatureKind::kPrehashed ? std::uint8_t{'D'} : std::uint8_t{'d'}};
  signature_line.insert(signature_line.end(), key.key_id.begin(), key.key_id.end());
  signature_line.insert(signature_line.end(), signature.begin(), signature.end());

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  // A 47-byte comment makes a 111-byte message. The comment goes in without its "trusted comment:
  // " prefix, and its bytes must be the ones written to the file below, or the global signature
  // will not verify.
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  const auto global_signature = ed25519_sign(key, global_message.data(), global_message.size());

  return std::string(kUntrustedComment) + encode_base64(signature_line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + encode_base64(global_signature) + "\n";
}

}  // namespace ervo::release
