// minisign signature verification of release artifacts (Ed25519 over the bytes, or over their BLAKE2b-512 hash).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> ed25519_key{};
};

enum class SignatureAlgorithm {
  kEd25519OverBytes,    // "Ed": the artifact bytes themselves are signed
  kEd25519OverBlake2b,  // "ED": the 64-byte BLAKE2b-512 hash of the artifact is signed
};

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::kEd25519OverBlake2b;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the third line after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Decodes the base64 text of a two-line public-key file; only the second line is used. Any thread.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_text);
// Decodes the base64 text of a four-line signature file. Any thread.
Result<MinisignSignature> decode_signature(std::string_view base64_text);

// Checks the "version:" field of a trusted comment against the offered version (leading "v" ignored on both sides).
// Without such a field the signature is accepted unless `require_signed_version` is set. Any thread.
Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version,
                            bool require_signed_version);

// Verification of one artifact that arrives in chunks, holding none of it: the key and signature are decoded up
// front, so that the hash the signature covers runs on a helper thread while the bytes arrive (BLAKE2b-512 of the
// artifact for "ED"; for "Ed", SHA-512 of the signature's R, the key and the artifact, which is where Ed25519
// verification reads the message). A decoding error is held back and reported by finish(), after the download,
// because download failures come first. Fails closed: finish() succeeds only when every step succeeded. Called from
// one thread (the update worker).
class ArtifactVerifier {
 public:
  ArtifactVerifier(std::string_view public_key_base64, std::string_view signature_base64);
  ~ArtifactVerifier();
  ArtifactVerifier(const ArtifactVerifier&) = delete;
  ArtifactVerifier& operator=(const ArtifactVerifier&) = delete;

  // Feeds the next bytes of the artifact, in order.
  void update(std::span<const std::uint8_t> chunk);
  // Verifies the complete artifact of `artifact_size` bytes, which must be exactly the bytes fed to update().
  Status finish(std::uint64_t artifact_size, std::string_view offered_version, bool require_signed_version);

 private:
  struct HashState;

  Result<MinisignPublicKey> public_key_;
  Result<MinisignSignature> signature_;
  std::unique_ptr<HashState> hash_;  // present only for a decoded prehashed signature
  std::uint64_t fed_bytes_ = 0;
};

// The whole check in one call: decoding, key id, both signatures and the signed version. Any thread.
Status verify_artifact(std::string_view public_key_base64, std::string_view signature_base64,
                       std::span<const std::uint8_t> artifact, std::string_view offered_version,
                       bool require_signed_version);

}  // namespace ervo::update
