// Signatures and their trusted comment, judged by the shell's own verifier.
#include "release/signing.hpp"

#include <gtest/gtest.h>

#include "release/base64_encode.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::release {
namespace {

// Copies the characters into bytes without a terminator, so an empty text gives an empty vector.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TrustedComment, CarriesTimestampFileAndVersionAsTheShellReadsThem) {
  // Fields are separated by tabs, which is why the spaces in the file name can stay as they are.
  auto comment = release_trusted_comment(1797824031, "ERVO Studio_0.2.0_x64-setup.zip", "0.2.0");
  ASSERT_TRUE(comment.has_value()) << comment.error().message;
  EXPECT_EQ(*comment, "timestamp:1797824031\tfile:ERVO Studio_0.2.0_x64-setup.zip\tversion:0.2.0");
  // The shell's own check reads the version back out of the comment. The second call, with 0.2.1,
  // shows that it really compares and does not merely find the field.
  EXPECT_TRUE(update::check_signed_version(*comment, "0.2.0", true).has_value());
  EXPECT_FALSE(update::check_signed_version(*comment, "0.2.1", true).has_value());
}

TEST(TrustedComment, RefusesWhatWouldChangeItsMeaning) {
  struct Case {
    const char* name;
    std::string file;
    std::string version;
    const char* message;
  };
  // Each row has one fault and the part of the message that names it. "v" fails because nothing is
  // left once the leading letter is removed, and "0.2" lacks the third number. The long version is
  // a valid SemVer pre-release, so its length is the only reason to refuse it.
  const Case cases[] = {
      // A tab would start a field of the file name's choosing: the shell takes the first "version:" field.
      {"tab in the file name", "setup.zip\tversion:9.9.9", "0.2.0", "control character"},
      {"line feed in the file name", "setup.zip\ntrusted comment: x", "0.2.0", "control character"},
      {"carriage return", "setup.zip\r", "0.2.0", "control character"},
      {"escape sequence", "setup\x1b[2J.zip", "0.2.0", "control character"},
      {"file name not UTF-8", "setup\xff.zip", "0.2.0", "not valid UTF-8"},
      {"empty file name", "", "0.2.0", "file name is empty"},
      {"empty version", "setup.zip", "", "version is empty"},
      {"tab in the version", "setup.zip", "0.2.0\tversion:9.9.9", "control character"},
      {"version not SemVer", "setup.zip", "0.2", "not a SemVer 2.0.0 version"},
      {"only v", "setup.zip", "v", "not a SemVer 2.0.0 version"},
      {"too long for minisign", "setup.zip", "0.2.0-" + std::string(8200, 'a'), "minisign reads at most 8191"},
  };
  for (const Case& c : cases) {
    auto comment = release_trusted_comment(1, c.file, c.version);
    ASSERT_FALSE(comment.has_value()) << c.name;
    EXPECT_NE(comment.error().message.find(c.message), std::string::npos) << c.name << ": " << comment.error().message;
  }
  // The counterpart to the refusals: letters outside ASCII, spaces, a leading "v", a pre-release
  // and build metadata must all be accepted.
  EXPECT_TRUE(release_trusted_comment(1, "Bản cập nhật.zip", "v0.2.0-beta.1+build.7").has_value());
}

TEST(Signature, BothKindsPassTheShellsCheckAndNothingElseDoes) {
  const SecretKey key = generate_key_pair();
  const SecretKey other = generate_key_pair();
  const std::string pubkey = pubkey_setting(key.public_key());
  const std::string comment = release_trusted_comment(1, "a.zip", "0.2.0").value();
  struct Kind {
    SignatureKind kind;
    update::SignatureAlgorithm algorithm;
  };
  // The prehashed kind signs the BLAKE2b hash of the artifact, the legacy kind the bytes
  // themselves. The shell must recognise which one it has from the signature alone.
  for (const Kind k : {Kind{SignatureKind::kPrehashed, update::SignatureAlgorithm::kEd25519OverBlake2b},
                       Kind{SignatureKind::kLegacy, update::SignatureAlgorithm::kEd25519OverBytes}}) {
    // The empty artifact is a boundary case: there are no bytes to hash or sign, yet the signature
    // must still verify.
    for (const std::string_view content : {std::string_view(""), std::string_view("PK\x03\x04 release bytes")}) {
      const std::vector<std::uint8_t> artifact = bytes(content);
      // The verifier takes the base64 of the whole signature file, so the text is encoded once
      // more, in the same way as a public key setting.
      const std::string signature = encode_base64(signature_file_text(key, artifact, comment, k.kind));
      auto decoded = update::decode_signature(signature);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->algorithm, k.algorithm);
      EXPECT_EQ(decoded->trusted_comment, comment);
      EXPECT_TRUE(update::verify_artifact(pubkey, signature, artifact, "0.2.0", true).has_value());

      std::vector<std::uint8_t> changed = artifact;
      // Adds a byte at the end and leaves the rest alone, so a check that covered only the signed
      // length would miss it.
      changed.push_back('!');
      EXPECT_EQ(update::verify_artifact(pubkey, signature, changed, "0.2.0", true).error().message,
                "The signature verification failed");
      // The signature and artifact are good here and only the announced version differs. The error
      // must name the signed version and not report a failed signature.
      EXPECT_NE(update::verify_artifact(pubkey, signature, artifact, "0.3.0", true)
                    .error()
                    .message.find("signed for version 0.2.0"),
                std::string::npos);
      // With another public key the error must speak of a different key, which tells a mix-up of
      // keys apart from a damaged download.
      EXPECT_EQ(update::verify_artifact(pubkey_setting(other.public_key()), signature, artifact, "0.2.0", true)
                    .error()
                    .message,
                "The signature was created with a different key than the one provided");
    }
  }
}

TEST(Signature, TheTrustedCommentIsBoundByTheGlobalSignature) {
  const SecretKey key = generate_key_pair();
  const std::vector<std::uint8_t> artifact = bytes("release");
  std::string text =
      signature_file_text(key, artifact, "timestamp:1\tfile:a\tversion:0.2.0", SignatureKind::kPrehashed);
  const std::size_t at = text.find("version:0.2.0");
  ASSERT_NE(at, std::string::npos);
  // Replaces 13 characters with 13 others, so the layout of the file stays intact. The verifier is
  // then asked for 0.3.0, which agrees with the altered comment, and the artifact's own signature
  // still holds. Only the global signature, which covers the trusted comment, can refuse this.
  text.replace(at, 13, "version:0.3.0");
  EXPECT_EQ(update::verify_artifact(pubkey_setting(key.public_key()), encode_base64(text), artifact, "0.3.0", true)
                .error()
                .message,
            "The signature verification failed");
}

}  // namespace
}  // namespace ervo::release
