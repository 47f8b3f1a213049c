/*
 * Checks an artifact against a minisign public key and signature, each given as base64 of a short
 * text whose lines hold base64 again. ArtifactVerifier decodes both in its constructor and starts
 * the hash that the signature's algorithm calls for; update() feeds it the chunks. finish() then
 * compares key ids, verifies the signature over the artifact and the global signature over the
 * trusted comment, and reads the signed version from that comment last. verify_artifact() runs the
 * same sequence over bytes already in memory.
 */
#include "update/verify/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/semver/semver.hpp"
#include "core/text.hpp"
#include "update/verify/background_hash.hpp"
#include "update/verify/base64_decode.hpp"

namespace ervo::update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kDifferentKey = "The signature was created with a different key than the one provided";
constexpr std::string_view kVerificationFailed = "The signature verification failed";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// Both lines open with a 2-byte algorithm tag and an 8-byte key id, which is why the decoders
// below copy the id from offset 2 and the key or signature from offset 10.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

// Base64 text → UTF-8 text, the first layer of both the key and the signature values.
Result<std::string> decode_text_layer(std::string_view base64_text) {
  auto bytes = decode_base64(base64_text);
  if (!bytes) return std::unexpected(bytes.error());
  std::string decoded(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(decoded)) {
    return fail("The signature " + std::string(base64_text) +
                " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                "contents of the `.sig` file produced by the packaging tool, as a string.");
  }
  return decoded;
}

// Lines end at a line feed; a carriage return right before it is not part of the line. Text after the last line feed
// is a final line of its own.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, so that text has to outlive the returned lines.
  // "a\r\nb\n" gives "a" and "b": a final line feed adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line feed `end` is npos, and substr() then takes everything that is left.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An inner base64 line of exactly `length` decoded bytes; anything else is a malformed file.
Result<std::vector<std::uint8_t>> decode_fixed_line(std::string_view line, std::size_t length) {
  auto bytes = decode_base64(line);
  // The base64 error is replaced by the general message. The exact length checked here is what
  // lets the callers read the tag and copy from fixed offsets without bounds checks of their own.
  if (!bytes || bytes->size() != length) return fail(std::string(kInvalidEncoding));
  return bytes;
}

// The two tags differ in the case of the second letter alone. Any other pair gives nullopt, which
// both decoders report as an unsupported algorithm.
std::optional<SignatureAlgorithm> algorithm_from_tag(std::uint8_t first, std::uint8_t second) {
  if (first == 'E' && second == 'd') return SignatureAlgorithm::kEd25519OverBytes;
  if (first == 'E' && second == 'D') return SignatureAlgorithm::kEd25519OverBlake2b;
  return std::nullopt;
}

bool ensure_sodium() {
  // The local static runs sodium_init() once, even with several threads arriving together, and
  // keeps the outcome. The library returns 1 when it was already initialised and a negative value
  // on failure, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Removes every leading "v", not just one, so "vv1.2.0" also becomes "1.2.0".
std::string_view strip_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// Compares field by field when both texts parse as semantic versions, otherwise as plain text
// without the leading "v". Build metadata counts too: "1.2.0+a" and "1.2.0+b" do not match,
// although semver precedence would rank them equal.
bool name_same_version(std::string_view signed_text, std::string_view offered_text) {
  signed_text = strip_leading_v(signed_text);
  offered_text = strip_leading_v(offered_text);
  auto signed_version = semver::parse(signed_text);
  auto offered_version = semver::parse(offered_text);
  if (signed_version && offered_version) {
    return signed_version->major == offered_version->major && signed_version->minor == offered_version->minor &&
           signed_version->patch == offered_version->patch &&
           signed_version->pre_release == offered_version->pre_release &&
           signed_version->build == offered_version->build;
  }
  return signed_text == offered_text;
}

}  // namespace

Result<MinisignPublicKey> decode_public_key(std::string_view base64_text) {
  auto text = decode_text_layer(base64_text);
  if (!text) return std::unexpected(text.error());
  const auto lines = split_lines(*text);
  if (lines.size() < 2) return fail(std::string(kInvalidEncoding));
  auto bytes = decode_fixed_line(lines[1], kPublicKeyBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // The key's tag only has to be a known one and is not stored; the signature's own tag decides
  // how the artifact is hashed.
  if (!algorithm_from_tag((*bytes)[0], (*bytes)[1])) return fail(std::string(kUnsupportedAlgorithm));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.ed25519_key.size(), key.ed25519_key.begin());
  return key;
}

Result<MinisignSignature> decode_signature(std::string_view base64_text) {
  auto text = decode_text_layer(base64_text);
  if (!text) return std::unexpected(text.error());
  const auto lines = split_lines(*text);
  // The first line is not read and lines after the fourth are ignored.
  if (lines.size() < 4) return fail(std::string(kInvalidEncoding));

  auto signature_line = decode_fixed_line(lines[1], kSignatureLineBytes);
  if (!signature_line) return std::unexpected(signature_line.error());
  const auto algorithm = algorithm_from_tag((*signature_line)[0], (*signature_line)[1]);
  if (!algorithm) return fail(std::string(kUnsupportedAlgorithm));
  // This test also protects the substr() below, which would throw if the line were shorter than
  // the prefix.
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return fail(std::string(kInvalidEncoding));
  auto global_line = decode_fixed_line(lines[3], kGlobalSignatureBytes);
  if (!global_line) return std::unexpected(global_line.error());

  MinisignSignature signature;
  signature.algorithm = *algorithm;
  std::copy_n(signature_line->begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(signature_line->begin() + 10, signature.signature.size(), signature.signature.begin());
  // Copied into a string because `lines` only refers to the decoded text, which ends with this
  // function.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  std::copy_n(global_line->begin(), signature.global_signature.size(), signature.global_signature.begin());
  return signature;
}

// Walks the tab-separated fields, and the first one that starts with "version:" decides; later
// ones are not looked at. For "timestamp:1\tversion:v1.2.0" and an offered "1.2.0", the second
// field yields "v1.2.0", which matches once the "v" is gone. The comment is trustworthy only after
// its signature has been checked, so finish() calls this last.
Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version,
                            bool require_signed_version) {
  constexpr std::string_view kVersionField = "version:";
  std::string_view rest = trusted_comment;
  while (true) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kVersionField)) {
      const std::string_view signed_version = field.substr(kVersionField.size());
      if (name_same_version(signed_version, offered_version)) return {};
      return fail("The update was signed for version " + std::string(signed_version) +
                  " but the update endpoint announced version " + std::string(offered_version) +
                  ". The endpoint response may have been tampered with to force installing a different release.");
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (require_signed_version) {
    return fail(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  }
  return {};
}

// The header only declares this type, which keeps BackgroundHash and its thread out of the
// interface.
struct ArtifactVerifier::HashState {
  explicit HashState(HashAlgorithm algorithm) : hash(algorithm) {}
  BackgroundHash hash;
};

namespace {

// Ed25519 verification (RFC 8032, 5.1.7) with the message already hashed: `digest` is SHA-512(R || A || M). The
// same equation as the one-call check, [S]B = R + [k]A, and the same refusals: S not below the group order, a key
// or an R that is not a point of the prime-order group.
bool verify_ed25519_with_digest(const std::array<std::uint8_t, 64>& signature,
                                const std::array<std::uint8_t, 64>& digest, const std::array<std::uint8_t, 32>& key) {
  // The group order L, little-endian.
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // A signature is R, an encoded point, in the first 32 bytes and the scalar S in the last 32.
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  bool below_order = false;
  // Both numbers are little-endian, so the comparison starts at the most significant byte, index
  // 31, and the first differing byte decides. If S equals the order no byte differs, `below_order`
  // stays false and S is refused.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[static_cast<std::size_t>(i)]) {
      below_order = s[i] < kOrder[static_cast<std::size_t>(i)];
      break;
    }
  }
  // Adding the group order to S leaves [S]B unchanged, so without this limit one message would
  // have more than one accepted signature.
  if (!below_order) return false;
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1 || crypto_core_ed25519_is_valid_point(r) != 1) return false;
  std::array<std::uint8_t, 32> k{};
  // Reduces the 64-byte digest modulo the group order to the 32-byte scalar k.
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  std::array<std::uint8_t, 32> s_b{};
  std::array<std::uint8_t, 32> k_a{};
  std::array<std::uint8_t, 32> expected_r{};
  // The variants without clamping are needed because S and k are used exactly as they are;
  // clamping would set and clear bits in them and the equation would no longer hold.
  if (crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key.data()) != 0) return false;
  // The equation is rearranged to R = [S]B - [k]A, so the result can be compared with the
  // signature's R byte for byte.
  if (crypto_core_ed25519_sub(expected_r.data(), s_b.data(), k_a.data()) != 0) return false;
  return crypto_verify_32(expected_r.data(), r) == 0;
}

}  // namespace

// When decoding or the library start fails, `hash_` stays empty: no helper thread is started,
// update() merely counts bytes and finish() returns the error.
ArtifactVerifier::ArtifactVerifier(std::string_view public_key_base64, std::string_view signature_base64)
    : public_key_(decode_public_key(public_key_base64)), signature_(decode_signature(signature_base64)) {
  if (!public_key_ || !signature_ || !ensure_sodium()) return;
  if (signature_->algorithm == SignatureAlgorithm::kEd25519OverBlake2b) {
    hash_ = std::make_unique<HashState>(HashAlgorithm::kBlake2b512);
  } else {
    hash_ = std::make_unique<HashState>(HashAlgorithm::kSha512);
    // These 64 bytes have to go in before the first chunk and in this order, since the digest is
    // later used as SHA-512(R || A || M). They bypass ArtifactVerifier::update() and so do not
    // count towards `fed_bytes_`.
    hash_->hash.update(std::span(signature_->signature.data(), 32));
    hash_->hash.update(public_key_->ed25519_key);
  }
}

// Defined here because destroying the unique_ptr needs the complete HashState.
ArtifactVerifier::~ArtifactVerifier() = default;

void ArtifactVerifier::update(std::span<const std::uint8_t> chunk) {
  fed_bytes_ += chunk.size();
  if (hash_) hash_->hash.update(chunk);
}

// Stops at the first failure, with decoding errors of the key reported ahead of those of the
// signature.
Status ArtifactVerifier::finish(std::uint64_t artifact_size, std::string_view offered_version,
                                bool require_signed_version) {
  if (!public_key_) return std::unexpected(public_key_.error());
  if (!signature_) return std::unexpected(signature_.error());
  const MinisignPublicKey& key = *public_key_;
  const MinisignSignature& signature = *signature_;

  // The key id is compared before any Ed25519 work, so that a signature by another key is named as such.
  if (signature.key_id != key.key_id) return fail(std::string(kDifferentKey));
  if (!ensure_sodium()) return fail(std::string(kVerificationFailed));

  // The incremental hash is only trusted when it covered exactly the artifact that is being verified.
  if (!hash_ || fed_bytes_ != artifact_size) return fail(std::string(kVerificationFailed));
  const std::array<std::uint8_t, 64> digest = hash_->hash.finish();
  // BackgroundHash::finish() may be called only once. With the state gone, a second finish() on
  // this verifier fails at the `!hash_` test above.
  hash_.reset();
  bool verified = false;
  // For "Ed" the digest is the hash inside the Ed25519 equation, so the equation is worked out by
  // hand. For "ED" the digest is itself the signed message, and the library's one-call check
  // applies.
  if (signature.algorithm == SignatureAlgorithm::kEd25519OverBytes) {
    verified = verify_ed25519_with_digest(signature.signature, digest, key.ed25519_key);
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                           key.ed25519_key.data()) == 0;
  }
  if (!verified) return fail(std::string(kVerificationFailed));

  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // That ties the comment to this artifact, so a version field copied from another release's
  // signature file fails here.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.ed25519_key.data()) != 0) {
    return fail(std::string(kVerificationFailed));
  }
  return check_signed_version(signature.trusted_comment, offered_version, require_signed_version);
}

// Feeds the whole artifact as a single chunk, so the size given to finish() matches the bytes
// counted.
Status verify_artifact(std::string_view public_key_base64, std::string_view signature_base64,
                       std::span<const std::uint8_t> artifact, std::string_view offered_version,
                       bool require_signed_version) {
  ArtifactVerifier verifier(public_key_base64, signature_base64);
  verifier.update(artifact);
  return verifier.finish(artifact.size(), offered_version, require_signed_version);
}

}  // namespace ervo::update
