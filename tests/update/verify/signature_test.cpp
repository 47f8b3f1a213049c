// Base64 decoding and minisign verification, against signatures made by the real minisign tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/minisign_tool.hpp"
#include "support/test_server.hpp"
#include "update/verify/background_hash.hpp"
#include "update/verify/base64_decode.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::update {
namespace {

using testing::MinisignKeyPair;
using testing::SignatureFormat;

// Compares decoding, minisign checks, background hashing and the signed-version rule with exact
// results or error texts. Most signature tests let the minisign tool sign an artifact, then alter
// the artifact, the signature file or the key before calling verify_artifact or feeding an
// ArtifactVerifier in pieces. Those tests share two key pairs, created once for the suite. The
// streamed Ed25519 test builds its files with libsodium instead and takes libsodium's one-call
// answer as the reference. This helper's view owns nothing, so the text passed in must outlive its
// use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the actual message.
std::string message_of(const Status& status) { return status ? std::string("OK") : status.error().message; }

// ---------------------------------------------------------------------------------------------------------------
// Base64

struct Base64Case {
  std::string input;
  std::string expected;  // decoded bytes, or the error message
  // Needed beside expected because the empty input decodes to an empty string, so the text alone
  // couldn't tell the two outcomes apart.
  bool ok;
};

// Writes the input as it is, so the row that ends in a line feed breaks the printed line.
void PrintTo(const Base64Case& c, std::ostream* out) { *out << '"' << c.input << '"'; }

class Base64Decoding : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decoding, DecodesOrNamesTheFault) {
  const Base64Case& c = GetParam();
  // An exact-size heap copy, so that a read past the end is caught by the address sanitizer.
  std::vector<char> exact(c.input.begin(), c.input.end());
  // Unlike c.input, the vector has no terminating zero after its last byte. For the empty input
  // data() may be null, so the decoder has to go by the length alone.
  auto decoded = decode_base64(std::string_view(exact.data(), exact.size()));
  if (c.ok) {
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.expected);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.expected);
  }
}

// Symbol numbers in the messages are decimal byte values: 45 is '-' and 95 is '_', so the URL-safe
// alphabet is refused. Unused low bits of the last symbol must be zero: in "Zh==" the 'h' stands
// for 33, binary 100001, whose low four bits aren't zero, while the 'g' of "Zg==" is 32. One
// symbol left over after groups of four is a length error, as in "Zm9vY===", whereas a wrong
// number of '=' is a padding error, as in "Zg===".
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decoding,
    ::testing::Values(Base64Case{"", "", true}, Base64Case{"Zg==", "f", true}, Base64Case{"Zm8=", "fo", true},
                      Base64Case{"Zm9v", "foo", true}, Base64Case{"Zm9vYg==", "foob", true},
                      Base64Case{"Zm9vYmE=", "fooba", true}, Base64Case{"Zm9vYmFy", "foobar", true},
                      Base64Case{"+/+/", "\xfb\xff\xbf", true},
                      Base64Case{"Zm-v", "Invalid symbol 45, offset 2.", false},
                      Base64Case{"Zm9v_mFy", "Invalid symbol 95, offset 4.", false},
                      Base64Case{"Zm9v\n", "Invalid symbol 10, offset 4.", false},
                      Base64Case{" Zm9v", "Invalid symbol 32, offset 0.", false},
                      Base64Case{"Zg==Zg==", "Invalid symbol 61, offset 2.", false},
                      Base64Case{"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4.", false},
                      Base64Case{"Z", "Invalid input length.", false},
                      Base64Case{"Zm9vY", "Invalid input length.", false},
                      Base64Case{"Zm9vY===", "Invalid input length.", false},
                      Base64Case{"Zh==", "Invalid last symbol 104, offset 1.", false},
                      Base64Case{"Zm9=", "Invalid last symbol 57, offset 2.", false},
                      Base64Case{"Zm9vYmB=", "Invalid last symbol 66, offset 6.", false},
                      Base64Case{"Zg", "Invalid padding.", false}, Base64Case{"Zg=", "Invalid padding.", false},
                      Base64Case{"Zg===", "Invalid padding.", false}, Base64Case{"Zm8", "Invalid padding.", false},
                      Base64Case{"Zm9v=", "Invalid padding.", false}, Base64Case{"====", "Invalid padding.", false}));

// ---------------------------------------------------------------------------------------------------------------
// minisign

class MinisignTool : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the key pairs are generated once and every
  // test sees the same ones. Tests must treat them as read-only.
  static void SetUpTestSuite() {
    scratch_ = new ervo::testing::ScratchDir();
    key_ = testing::generate_key_pair(scratch_->path(), "maker");
    other_key_ = testing::generate_key_pair(scratch_->path(), "other");
    ASSERT_TRUE(std::filesystem::exists(key_.public_key_file));
    ASSERT_TRUE(std::filesystem::exists(other_key_.public_key_file));
  }
  static void TearDownTestSuite() { delete scratch_; }

  // Writes `artifact` and signs it with `key`.
  static std::string sign(const MinisignKeyPair& key, const std::string& artifact, const std::string& trusted_comment,
                          SignatureFormat format) {
    // Every call overwrites the same file. That works because the signature comes back as text and
    // the tests verify the artifact from memory, not from this file.
    const auto file = scratch_->path() / "artifact.bin";
    testing::write_file(file, artifact);
    std::string signature = testing::sign_file(key, file, trusted_comment, format);
    // ASSERT can't be used in a function that returns a value, so a failed signing is only
    // recorded and the empty text goes on to the caller.
    EXPECT_FALSE(signature.empty()) << "minisign could not sign";
    return signature;
  }

  // The decoded signature file with one of its lines replaced.
  static std::string with_line(const std::string& signature_base64, std::size_t line, const std::string& text) {
    // The result is dereferenced unchecked, so the argument must be valid base64, as the text
    // returned by sign is.
    auto decoded = decode_base64(signature_base64);
    std::string file(decoded->begin(), decoded->end());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Steps from one line feed to the next, so the file must end with one. For "ab\ncd\n" it takes
    // "ab" with start moving to 3, then "cd" with start moving to 6, which is the size and ends
    // the loop.
    while (start < file.size()) {
      const std::size_t end = file.find('\n', start);
      lines.push_back(file.substr(start, end - start));
      start = end + 1;
    }
    // Lines count from zero: 0 is the untrusted comment, 1 the signature, 2 the trusted comment, 3
    // the global signature. at() throws if the file has no such line.
    lines.at(line) = text;
    std::string rebuilt;
    // Each line gets its line feed back, so all lines but the replaced one keep their bytes.
    for (const std::string& l : lines) rebuilt += l + "\n";
    return testing::to_base64(rebuilt);
  }

  // Counts lines from zero as with_line does and returns the text without its line feed. The line
  // asked for must exist, since the search results aren't checked.
  static std::string line_of(const std::string& signature_base64, std::size_t line) {
    auto decoded = decode_base64(signature_base64);
    std::string file(decoded->begin(), decoded->end());
    std::size_t start = 0;
    for (std::size_t i = 0; i < line; ++i) start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
  }

  // A pointer, so that the directory is created in SetUpTestSuite and released in
  // TearDownTestSuite rather than at program start and exit. sign writes below its path, so it has
  // to live as long as the tests run.
  static inline ervo::testing::ScratchDir* scratch_ = nullptr;
  static inline MinisignKeyPair key_;
  // Signs what a check against key_ must refuse.
  static inline MinisignKeyPair other_key_;
};

// The length 26 is given because the literal holds a zero byte; without it the string would end
// after three bytes. With the 5000 'x' the artifact has 5026 bytes, and the chunked test splits it
// by that size.
const std::string kArtifact = std::string("MZ\x90\x00\x03 installer payload \xff\xfe", 26) + std::string(5000, 'x');

// Expected wherever a comment signed for 0.2.0 meets an offered 0.2.1. The signed version is named
// first, then the announced one, and the comparison is by exact text.
const std::string kSignedVersionMismatch021 =
    "The update was signed for version 0.2.0 but the update endpoint announced version 0.2.1. The endpoint response "
    "may have been tampered with to force installing a different release.";
// Expected when a version is required and the trusted comment has no version field. Without the
// requirement the same comment passes.
const std::string kRequireSignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

struct SignedCase {
  std::string name;
  SignatureFormat format;
  // Fields are separated by tabs; the version is taken from a field that begins with "version:".
  std::string trusted_comment;
  std::string offered_version;
  bool require_signed_version;
  // Applied after signing, so the signature belongs to the unchanged artifact.
  bool flip_artifact_byte;
  std::string expected;  // "OK" or the message
};

TEST_F(MinisignTool, SignaturesOfTheRealTool) {
  // A leading v doesn't count in the comparison, on either side, but a mismatch message quotes the
  // field as written, such as v0.2.0. "my version:0.3.0" is no version field, because the text
  // must stand at the start of a field. Of two version fields the first decides: 0.2.0 before
  // 0.2.1 fails for an offered 0.2.1. Build metadata counts here, although SemVer precedence
  // ignores it, so +build.1 and +build.2 are different releases.
  const std::vector<SignedCase> cases = {
      {"prehashed, version field", SignatureFormat::kPrehashed, "timestamp:1\tversion:0.2.0", "0.2.0", false, false,
       "OK"},
      {"prehashed, version field with v", SignatureFormat::kPrehashed, "timestamp:1\tversion:v0.2.0\tfile:x", "0.2.0",
       false, false, "OK"},
      {"offered with v", SignatureFormat::kPrehashed, "version:0.2.0", "v0.2.0", false, false, "OK"},
      {"legacy, version field", SignatureFormat::kLegacy, "version:0.2.0", "0.2.0", true, false, "OK"},
      {"no version field", SignatureFormat::kPrehashed, "timestamp:1\tfile:x", "0.2.0", false, false, "OK"},
      {"field must begin with version:", SignatureFormat::kPrehashed, "timestamp:1\tmy version:0.3.0", "0.2.0", false,
       false, "OK"},
      {"no version field, required", SignatureFormat::kPrehashed, "timestamp:1\tfile:x", "0.2.0", true, false,
       kRequireSignedVersion},
      {"version swap", SignatureFormat::kPrehashed, "timestamp:1\tversion:0.2.0", "0.2.1", false, false,
       kSignedVersionMismatch021},
      {"version swap, legacy", SignatureFormat::kLegacy, "version:0.2.0", "0.2.1", false, false,
       kSignedVersionMismatch021},
      {"version swap keeps the field as written", SignatureFormat::kPrehashed, "version:v0.2.0", "0.2.1", false, false,
       "The update was signed for version v0.2.0 but the update endpoint announced version 0.2.1. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"the first version field counts", SignatureFormat::kPrehashed, "version:0.2.0\tversion:0.2.1", "0.2.1", false,
       false,
       "The update was signed for version 0.2.0 but the update endpoint announced version 0.2.1. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"build metadata takes part", SignatureFormat::kPrehashed, "version:0.2.0+build.1", "0.2.0+build.2", false, false,
       "The update was signed for version 0.2.0+build.1 but the update endpoint announced version 0.2.0+build.2. The "
       "endpoint response may have been tampered with to force installing a different release."},
      {"pre-release takes part", SignatureFormat::kPrehashed, "version:0.2.0-rc.1", "0.2.0", false, false,
       "The update was signed for version 0.2.0-rc.1 but the update endpoint announced version 0.2.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"non-SemVer texts compare as text", SignatureFormat::kPrehashed, "version:nightly", "nightly", false, false,
       "OK"},
      {"flipped byte, prehashed", SignatureFormat::kPrehashed, "version:0.2.0", "0.2.0", false, true,
       "The signature verification failed"},
      {"flipped byte, legacy", SignatureFormat::kLegacy, "version:0.2.0", "0.2.0", false, true,
       "The signature verification failed"},
  };
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = sign(key_, kArtifact, c.trusted_comment, c.format);
    std::string artifact = kArtifact;
    // Changes the lowest bit of byte 2513, turning an 'x' into a 'y'. The change is made in a
    // copy, so later rows still sign and check the original.
    if (c.flip_artifact_byte) artifact[artifact.size() / 2] ^= 0x01;
    EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), signature, bytes_of(artifact), c.offered_version,
                                         c.require_signed_version)),
              c.expected);
  }
}

// The message matters, not only the refusal: a foreign key id gets a text of its own, while bytes
// that fail under the right key id give "The signature verification failed".
TEST_F(MinisignTool, AnotherKeyIsNamedBeforeAnyEd25519Check) {
  for (SignatureFormat format : {SignatureFormat::kPrehashed, SignatureFormat::kLegacy}) {
    const std::string signature = sign(other_key_, kArtifact, "version:0.2.0", format);
    EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), signature, bytes_of(kArtifact), "0.2.0", false)),
              "The signature was created with a different key than the one provided");
    // Even with a changed artifact the key id decides first.
    EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), signature, bytes_of("other"), "0.2.0", false)),
              "The signature was created with a different key than the one provided");
  }
}

TEST_F(MinisignTool, SignatureBytesOfAnotherKeyUnderOurKeyIdFail) {
  const std::string ours = sign(key_, kArtifact, "version:0.2.0", SignatureFormat::kPrehashed);
  const std::string theirs = sign(other_key_, kArtifact, "version:0.2.0", SignatureFormat::kPrehashed);
  auto our_line = decode_base64(line_of(ours, 1));
  auto their_line = decode_base64(line_of(theirs, 1));
  // The decoded line is two bytes of algorithm tag, eight of key id and 64 of signature. Keeping
  // the first ten from our line lets the key id match, so the refusal has to come from the
  // signature bytes.
  std::string forged(our_line->begin(), our_line->begin() + 10);
  forged.append(their_line->begin() + 10, their_line->end());
  const std::string signature = with_line(ours, 1, testing::to_base64(forged));
  EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), signature, bytes_of(kArtifact), "0.2.0", false)),
            "The signature verification failed");
}

TEST_F(MinisignTool, TrustedCommentIsCoveredByTheGlobalSignature) {
  const std::string signature = sign(key_, kArtifact, "timestamp:1\tversion:0.2.0", SignatureFormat::kPrehashed);
  // The comment now says 0.2.1 and the same version is offered below, so the version rule alone
  // would accept it. Only the global signature, made over the original comment, can refuse.
  const std::string swapped = with_line(signature, 2, "trusted comment: timestamp:1\tversion:0.2.1");
  EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), swapped, bytes_of(kArtifact), "0.2.1", false)),
            "The signature verification failed");
  // Here the artifact, its own signature and the comment all stay as signed; one flipped bit in
  // the global signature must be enough for a refusal.
  auto global = decode_base64(line_of(signature, 3));
  (*global)[0] ^= 0x80;
  const std::string bad_global =
      with_line(signature, 3, testing::to_base64(std::string(global->begin(), global->end())));
  EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), bad_global, bytes_of(kArtifact), "0.2.0", false)),
            "The signature verification failed");
}

TEST_F(MinisignTool, CarriageReturnsBeforeLineFeedsAreDropped) {
  for (SignatureFormat format : {SignatureFormat::kPrehashed, SignatureFormat::kLegacy}) {
    const std::string signature = sign(key_, kArtifact, "version:0.2.0", format);
    auto decoded = decode_base64(signature);
    std::string crlf;
    // Inserts a carriage return before each line feed, as a conversion to Windows line ends would.
    // The tool signed the trusted comment without it, so the check can succeed only if it is
    // dropped before the comment is verified.
    for (std::uint8_t byte : *decoded) {
      if (byte == '\n') crlf += '\r';
      crlf += static_cast<char>(byte);
    }
    auto pub = decode_base64(key_.pubkey_setting());
    std::string pub_crlf;
    for (std::uint8_t byte : *pub) {
      if (byte == '\n') pub_crlf += '\r';
      pub_crlf += static_cast<char>(byte);
    }
    // Both files are given in converted form, so the key parser and the signature parser must each
    // accept such line ends.
    EXPECT_EQ(message_of(verify_artifact(testing::to_base64(pub_crlf), testing::to_base64(crlf), bytes_of(kArtifact),
                                         "0.2.0", false)),
              "OK");
    // Only one carriage return right before the line feed is dropped; others stay part of the line.
    const std::string cr_inside = with_line(signature, 1, line_of(signature, 1) + "\r\r");
    // with_line adds the line feed after the two carriage returns. One is dropped and the other
    // stays in the base64 text, where it is no valid symbol.
    EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), cr_inside, bytes_of(kArtifact), "0.2.0", false)),
              "Invalid encoding in minisign data");
  }
}

TEST_F(MinisignTool, ChunkedFeedingMatchesTheWholeBuffer) {
  for (SignatureFormat format : {SignatureFormat::kPrehashed, SignatureFormat::kLegacy}) {
    const std::string signature = sign(key_, kArtifact, "version:0.2.0", format);
    ArtifactVerifier verifier(key_.pubkey_setting(), signature);
    const auto bytes = bytes_of(kArtifact);
    // Pieces of 1, 2000 and 3025 bytes, together the 5026 of the artifact. The verifier must give
    // the same answer wherever the cuts fall.
    verifier.update(bytes.subspan(0, 1));
    verifier.update(bytes.subspan(1, 2000));
    verifier.update(bytes.subspan(2001));
    EXPECT_EQ(message_of(verifier.finish(bytes.size(), "0.2.0", false)), "OK");
  }
  // A check that did not see every byte refuses, in either format.
  for (SignatureFormat format : {SignatureFormat::kPrehashed, SignatureFormat::kLegacy}) {
    const std::string signature = sign(key_, kArtifact, "version:0.2.0", format);
    ArtifactVerifier partial(key_.pubkey_setting(), signature);
    partial.update(bytes_of(kArtifact).subspan(0, 10));
    // finish is told the full size although just 10 bytes were fed, and the result is the general
    // verification failure, not a message about the length.
    EXPECT_EQ(message_of(partial.finish(bytes_of(kArtifact).size(), "0.2.0", false)),
              "The signature verification failed");
  }
}

TEST_F(MinisignTool, MalformedSignatureFiles) {
  const std::string signature = sign(key_, kArtifact, "version:0.2.0", SignatureFormat::kPrehashed);
  const std::string signature_line = line_of(signature, 1);
  const std::string global_line = line_of(signature, 3);
  auto raw_signature = decode_base64(signature_line);
  std::string other_algorithm(raw_signature->begin(), raw_signature->end());
  // Changes only the second byte of the algorithm tag. The line keeps its length, so the parser
  // gets as far as the tag and reports the algorithm rather than the encoding.
  other_algorithm[1] = 'x';
  auto decoded_file = decode_base64(signature);
  const std::string file(decoded_file->begin(), decoded_file->end());
  // The search starts at size - 2 to pass over the final line feed, and so finds the one that ends
  // the third line. For "a\nb\nc\nd\n" it starts at 6, finds 5 and keeps the first six characters.
  const std::string three_lines = file.substr(0, file.rfind('\n', file.size() - 2) + 1);

  struct Case {
    std::string name;
    std::string signature;
    std::string expected;
  };
  // Faults in the outer base64 keep the decoder's own message, while a fault in an inner line
  // becomes "Invalid encoding in minisign data". The cut lines stay well-formed base64, so only
  // their length is wrong: 96 of 100 symbols give 72 bytes instead of 74, and 84 of 88 give 63
  // instead of 64. Outer bytes that aren't UTF-8 get a message that repeats the whole outer text.
  // An empty setting decodes to an empty file and is refused as one without lines.
  const std::vector<Case> cases = {
      {"signature line that is not base64 (64 symbols)", with_line(signature, 1, std::string(64, '*')),
       "Invalid encoding in minisign data"},
      {"global signature line that is not base64", with_line(signature, 3, "!" + global_line.substr(1)),
       "Invalid encoding in minisign data"},
      {"signature line of the wrong length", with_line(signature, 1, signature_line.substr(0, 96)),
       "Invalid encoding in minisign data"},
      {"global signature line of the wrong length", with_line(signature, 3, global_line.substr(0, 84)),
       "Invalid encoding in minisign data"},
      {"a line missing", testing::to_base64(three_lines), "Invalid encoding in minisign data"},
      {"trusted comment prefix", with_line(signature, 2, "Trusted comment: version:0.2.0"),
       "Invalid encoding in minisign data"},
      {"trusted comment prefix without the space", with_line(signature, 2, "trusted comment:version:0.2.0"),
       "Invalid encoding in minisign data"},
      {"other algorithm", with_line(signature, 1, testing::to_base64(other_algorithm)),
       "This signature algorithm is not supported by this implementation"},
      {"outer text is not base64", "!" + signature.substr(1), "Invalid symbol 33, offset 0."},
      {"outer text cut", signature.substr(0, signature.size() - 1), "Invalid padding."},
      {"outer bytes are not UTF-8", testing::to_base64("untrusted comment: \xff\xfe\n"),
       "The signature " + testing::to_base64("untrusted comment: \xff\xfe\n") +
           " could not be decoded, please check if it is a valid base64 string. The signature must be the contents of "
           "the `.sig` file produced by the packaging tool, as a string."},
      {"empty", "", "Invalid encoding in minisign data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(verify_artifact(key_.pubkey_setting(), c.signature, bytes_of(kArtifact), "0.2.0", false)),
              c.expected);
  }
}

TEST_F(MinisignTool, MalformedPublicKeys) {
  const std::string signature = sign(key_, kArtifact, "version:0.2.0", SignatureFormat::kPrehashed);
  const std::string pub_file = testing::read_file(key_.public_key_file);
  const std::string comment = pub_file.substr(0, pub_file.find('\n'));
  // The key line has 56 symbols, the base64 of 42 bytes: two of algorithm tag, eight of key id and
  // 32 of key. Taking exactly that many leaves any line end behind.
  const std::string key_line = pub_file.substr(pub_file.find('\n') + 1, 56);
  auto raw_key = decode_base64(key_line);
  std::string other_tag(raw_key->begin(), raw_key->end());
  other_tag[0] = 'X';

  struct Case {
    std::string name;
    std::string pubkey;
    std::string expected;
  };
  // The signature and artifact stay good in every row, so the outcome depends on the key text
  // alone. A final line feed is optional, but the comment line isn't: the key line by itself is
  // refused. Cutting it to 52 symbols leaves whole base64 groups, 39 bytes instead of 42. In the
  // last row the '-' at offset 2 is reported before anything after it matters.
  const std::vector<Case> cases = {
      {"the tool's file", testing::to_base64(pub_file), "OK"},
      {"without final line feed", testing::to_base64(comment + "\n" + key_line), "OK"},
      {"key line only", testing::to_base64(key_line + "\n"), "Invalid encoding in minisign data"},
      {"key line of the wrong length", testing::to_base64(comment + "\n" + key_line.substr(0, 52) + "\n"),
       "Invalid encoding in minisign data"},
      {"key line not base64", testing::to_base64(comment + "\n" + std::string(56, '#') + "\n"),
       "Invalid encoding in minisign data"},
      {"other algorithm", testing::to_base64(comment + "\n" + testing::to_base64(other_tag) + "\n"),
       "This signature algorithm is not supported by this implementation"},
      {"outer text is not base64", "RW-" + testing::to_base64(pub_file), "Invalid symbol 45, offset 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(verify_artifact(c.pubkey, signature, bytes_of(kArtifact), "0.2.0", false)), c.expected);
  }
}

TEST(BackgroundHash, SameDigestAsOneCallWhateverTheChunks) {
  // Long enough to fill the queue several times over, so that blocks are reused and the producer waits.
  const std::size_t sizes[] = {0, 1, BackgroundHash::kBlockBytes, BackgroundHash::kBlockBytes + 1,
                               (BackgroundHash::kQueuedBlocks * 3 + 1) * BackgroundHash::kBlockBytes + 12345};
  // The sizes include an empty input, a block filled exactly and one byte more, since the edges of
  // a block are where bytes could be lost or hashed twice.
  for (HashAlgorithm algorithm : {HashAlgorithm::kBlake2b512, HashAlgorithm::kSha512}) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(size);
      std::vector<std::uint8_t> data(size);
      // The multiplication binds before the shift, and the cast keeps the low eight bits: index 0
      // gives 0 and index 1 gives 187. The content varies along the data, so blocks hashed out of
      // order or twice would change the digest.
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
      std::array<std::uint8_t, 64> expected{};
      if (algorithm == HashAlgorithm::kSha512) {
        crypto_hash_sha512(expected.data(), data.data(), data.size());
      } else {
        // Without a key and with 64 bytes of output, crypto_generichash is plain BLAKE2b-512, the
        // same function the hasher is asked for.
        crypto_generichash(expected.data(), expected.size(), data.data(), data.size(), nullptr, 0);
      }

      BackgroundHash hasher(algorithm);
      std::size_t offset = 0;
      // Steps grow as 1, 10, 37, 118 and so on, and the remainder keeps each piece below three
      // blocks, so pieces fall inside a block, across an edge and over several blocks. A remainder
      // of zero gives an empty update, and the next step moves on. For size 0 the loop doesn't run
      // and finish is called without any update.
      for (std::size_t step = 1; offset < size; step = step * 3 + 7) {
        const std::size_t length = std::min(step % (3 * BackgroundHash::kBlockBytes), size - offset);
        hasher.update(std::span<const std::uint8_t>(data).subspan(offset, length));
        offset += length;
      }
      EXPECT_EQ(hasher.finish(), expected);
    }
  }
}

// A legacy ("Ed") minisign key and signature file for `signature` over some message, with a global signature made
// for those very signature bytes, so that only the check of `signature` itself decides.
struct LegacyFiles {
  std::string public_key;
  std::string signature;
};

LegacyFiles legacy_files(const std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>& public_key,
                         const std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>& secret_key,
                         const std::array<std::uint8_t, 64>& signature) {
  // The same eight bytes go into the key and the signature, because a different key id would be
  // refused before the signature is looked at.
  const std::string key_id(8, 'k');
  // Key bytes are laid out as "Ed", key id and the 32-byte public key, 42 in all. The signature
  // below has the same first ten bytes, followed by its 64.
  std::string key_bytes = "Ed" + key_id;
  key_bytes.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  std::string signature_bytes = "Ed" + key_id;
  signature_bytes.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  const std::string comment = "version:0.2.0";
  // The global signature covers the 64 signature bytes followed by the comment text, without the
  // "trusted comment: " in front of it.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  std::array<std::uint8_t, 64> global{};
  // Signed with the real secret key even when the inner signature was spoiled, so this layer
  // verifies in every case. The null argument means the length isn't wanted; a detached signature
  // has 64 bytes.
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret_key.data());
  const std::string global_text(reinterpret_cast<const char*>(global.data()), global.size());
  return LegacyFiles{
      testing::to_base64("untrusted comment: key\n" + testing::to_base64(key_bytes) + "\n"),
      testing::to_base64("untrusted comment: sig\n" + testing::to_base64(signature_bytes) +
                         "\ntrusted comment: " + comment + "\n" + testing::to_base64(global_text) + "\n"),
  };
}

// The streamed check of a legacy signature holds none of the artifact, yet decides as libsodium's one-call check of
// the whole buffer does: for fresh keys and messages, a changed message byte, a changed R or S, and S + L (the same
// scalar, not in canonical form).
TEST(StreamedEd25519, DecidesAsTheOneCallCheck) {
  // sodium_init returns 0 the first time, 1 if the library was already set up and -1 on failure,
  // so both 0 and 1 are fine.
  ASSERT_GE(sodium_init(), 0);
  // The group order L, little-endian.
  constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  int accepted = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_keypair(public_key.data(), secret_key.data());
    // Lengths run from 0 in the first round to 39 * 9973 = 388947, so the empty message is covered
    // as well.
    std::vector<std::uint8_t> message(static_cast<std::size_t>(round) * 9973);
    if (!message.empty()) randombytes_buf(message.data(), message.size());
    std::array<std::uint8_t, 64> good{};
    crypto_sign_detached(good.data(), nullptr, message.data(), message.size(), secret_key.data());

    std::vector<std::pair<std::array<std::uint8_t, 64>, std::vector<std::uint8_t>>> cases;
    cases.emplace_back(good, message);
    // An empty message has no byte to change, so the first round goes without this case.
    if (!message.empty()) {
      auto changed = message;
      changed[changed.size() / 2] ^= 1;
      cases.emplace_back(good, changed);
    }
    auto bad_r = good;
    // The first 32 bytes of the signature are R. Forty rounds taken modulo 32 reach each of them
    // at least once.
    bad_r[round % 32] ^= 0x40;
    cases.emplace_back(bad_r, message);
    auto bad_s = good;
    // S fills bytes 32 to 63. Modulo 31 the index ends at 62, so the top byte of S isn't changed
    // here.
    bad_s[32 + round % 31] ^= 0x02;
    cases.emplace_back(bad_s, message);
    auto s_plus_order = good;
    unsigned carry = 0;
    // Adds L to S byte by byte from the lowest, as both are little-endian. With 0x20 in the first
    // byte of S, 0x20 + 0xed = 0x10d stores 0x0d and carries 1 into the next.
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = s_plus_order[32 + i] + kOrder[i] + carry;
      s_plus_order[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    // A carry out of the last byte would mean the sum doesn't fit in 32 bytes and would no longer
    // be the same scalar modulo L.
    if (carry == 0) cases.emplace_back(s_plus_order, message);

    for (const auto& [signature, bytes] : cases) {
      // The reference isn't written down case by case: whatever libsodium says about the whole
      // buffer, where 0 means verified, is what the streamed check must say.
      const bool expected =
          crypto_sign_verify_detached(signature.data(), bytes.data(), bytes.size(), public_key.data()) == 0;
      const LegacyFiles files = legacy_files(public_key, secret_key, signature);
      ArtifactVerifier verifier(files.public_key, files.signature);
      const std::span<const std::uint8_t> all(bytes);
      // Feeds pieces of 4099 bytes with a shorter last one. For an empty message no update is made
      // and finish decides alone.
      for (std::size_t at = 0; at < all.size(); at += 4099) {
        verifier.update(all.subspan(at, std::min<std::size_t>(4099, all.size() - at)));
      }
      EXPECT_EQ(verifier.finish(all.size(), "0.2.0", false).has_value(), expected);
      accepted += expected ? 1 : 0;
    }
  }
  // One per round. The comparison above would also hold if both checks refused everything, and
  // this count rules that out.
  EXPECT_EQ(accepted, 40);  // exactly the unchanged signatures
}

TEST(SignedVersion, RuleWithoutSignatures) {
  struct Case {
    std::string comment;
    std::string offered;
    bool required;
    bool ok;
  };
  // Leading v's are dropped on both sides, however many: "vv0.2.0" matches 0.2.0. Spaces aren't
  // trimmed, and "Version:" with a capital isn't a version field, so it fails only because one is
  // required. "version:" with nothing after it does count as a field and fails even when none is
  // required. Texts that aren't SemVer, such as 0.2 or 0.2.0-beta.01, pass when both sides are
  // equal, but 0.2 doesn't match 0.2.0.
  const std::vector<Case> cases = {
      {"version:0.2.0", "0.2.0", true, true},
      {"version:vv0.2.0", "0.2.0", true, true},
      {"version:0.2.0", "vvv0.2.0", true, true},
      {"a\tversion:0.2.0\tb", "0.2.0", true, true},
      {"version:0.2", "0.2", false, true},
      {"version:0.2", "0.2.0", false, false},
      {"version: 0.2.0", "0.2.0", false, false},
      {"", "0.2.0", false, true},
      {"", "0.2.0", true, false},
      {"Version:0.2.0", "0.2.0", true, false},
      {"version:", "0.2.0", false, false},
      {"version:0.2.0-beta.1", "0.2.0-beta.1", true, true},
      {"version:0.2.0-beta.01", "0.2.0-beta.01", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment + " / " + c.offered);
    // The comment is passed without its "trusted comment: " prefix, and only the decision is
    // compared; the messages are covered by the tests with real signatures.
    EXPECT_EQ(check_signed_version(c.comment, c.offered, c.required).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace ervo::update
