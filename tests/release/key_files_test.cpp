// Key formats: what minisign writes must be read, what is written must be what minisign and the shell read, and
// every kind of damage must be named rather than give a wrong key.
#include "release/key_files.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "release/base64_encode.hpp"
#include "release/signing.hpp"
#include "update/verify/base64_decode.hpp"

namespace ervo::release {
namespace {

// A public-key file made by Debian's minisign 0.11 (`minisign -G`).
constexpr std::string_view kMinisignPublicKeyFile =
    "untrusted comment: minisign public key 4363F667469B7886\n"
    "RWSGeJtGZ/ZjQ8Art6FGlDjeUU4mZVZyS/c9tNeVRc44c44Y8IZP90Ao\n";

// The counter goes up before the failure is returned, so a reader that asks and then ignores the
// failure is still caught by the callers' check that `calls` is 0. The source keeps a reference,
// so `calls` must outlive it.
PasswordSource no_password_expected(int& calls) {
  return [&calls](SecretText&) -> Status {
    ++calls;
    return fail("no password was expected");
  };
}

// Answers each request with the same text and counts the requests. The lambda holds only a view of
// `text`, so the characters must live as long as the source; the callers pass string literals.
PasswordSource password(std::string_view text, int& calls) {
  return [text, &calls](SecretText& out) -> Status {
    ++calls;
    out.storage() = std::string(text);
    return {};
  };
}

// The 158-byte record of a key file, to damage it on purpose.
std::vector<std::uint8_t> record_of(const std::string& file_text) {
  // Takes the text between the first and the second line feed, which is the base64 line. 158 bytes
  // become 53 groups of four, so that line has 212 characters.
  const std::size_t start = file_text.find('\n') + 1;
  auto bytes = update::decode_base64(file_text.substr(start, file_text.find('\n', start) - start));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// The reverse of record_of. Encoding happens after the damage is done, so the base64 itself stays
// well formed and the reader gets as far as checking the fields of the record.
std::string file_of(const std::vector<std::uint8_t>& record) {
  return "untrusted comment: test key\n" + encode_base64(record) + "\n";
}

// The 64 bytes are the 32-byte seed followed by the 32-byte public half. Comparing both together
// with the key id shows that nothing of the key was lost on the way through the file.
void expect_same_key(const SecretKey& a, const SecretKey& b) {
  EXPECT_EQ(a.key_id, b.key_id);
  EXPECT_EQ(0, std::memcmp(a.ed25519.data(), b.ed25519.data(), 64));
}

TEST(PublicKeyFile, IsWrittenAsMinisignWritesIt) {
  // decode_public_key takes the form used in the settings, which is the base64 of the whole
  // two-line file and not the key line alone. That is why the file is encoded once more here.
  auto key = update::decode_public_key(encode_base64(kMinisignPublicKeyFile));
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(public_key_file_text(*key), kMinisignPublicKeyFile);
  EXPECT_EQ(key_id_hex(key->key_id), "4363F667469B7886");
  EXPECT_EQ(pubkey_setting(*key), encode_base64(kMinisignPublicKeyFile));
  EXPECT_EQ(pubkey_setting(*key).size(), 152u);
}

TEST(PublicKeyArgument, TakesTheSettingTheFileOrTheKeyLine) {
  const std::string setting = encode_base64(kMinisignPublicKeyFile);
  // With value_or a refused argument shows up as "?" against the expected setting, so the test
  // reports a mismatch instead of reading a value that is not there.
  EXPECT_EQ(pubkey_setting_from_argument(setting).value_or("?"), setting);
  // The bare key line carries no comment, yet the result must equal the setting made from the
  // whole file. The comment line therefore has to be rebuilt from the key id.
  EXPECT_EQ(pubkey_setting_from_argument("RWSGeJtGZ/ZjQ8Art6FGlDjeUU4mZVZyS/c9tNeVRc44c44Y8IZP90Ao").value_or("?"),
            setting);
  EXPECT_EQ(pubkey_setting_from_file_text(kMinisignPublicKeyFile).value_or("?"), setting);

  // The third input has the usual 56 characters but ends in one padding character, so it decodes
  // to 41 bytes where a key has 42. A check of the text length alone would let it through.
  for (const std::string_view bad :
       {"", "not base64!", "RWSGeJtGZ/ZjQ8Art6FGlDjeUU4mZVZyS/c9tNeVRc44c44Y8IZP90A=",
        // the key line of a signature (74 bytes), not of a key
        "RUSGeJtGZ/ZjQ05/5pHrVYP68MMyDZDcj6pJGSVBtRic58qlPai0VR+oe9VYTggO3hlR5tQ/TJPHA/BBBs/"
        "yzJR2mP4+mHe0DwM="}) {
    auto parsed = pubkey_setting_from_argument(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_NE(parsed.error().message.find("not a minisign public key"), std::string::npos) << parsed.error().message;
  }
  // The comment line is acceptable here, so the refusal has to come from the second line.
  EXPECT_FALSE(pubkey_setting_from_file_text("untrusted comment: x\nnot a key\n").has_value());
}

TEST(SecretKeyFile, UnencryptedRoundTripNeedsNoPassword) {
  const SecretKey key = generate_key_pair();
  // A null password pointer asks for the unencrypted form. The encrypted test below passes a
  // SecretText instead.
  auto text = secret_key_file_text(key, nullptr);
  ASSERT_TRUE(text.has_value());
  int calls = 0;
  auto read = read_secret_key_file(text->text(), no_password_expected(calls));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  expect_same_key(*read, key);
  EXPECT_EQ(calls, 0);
}

// One scrypt derivation costs seconds and a GiB, so the encrypted cases share one key file.
TEST(SecretKeyFile, EncryptedNeedsTheRightPassword) {
  const SecretKey key = generate_key_pair();
  SecretText secret;
  secret.storage() = "correct horse";
  auto text = secret_key_file_text(key, &secret);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The key itself must not be readable from the file.
  const std::vector<std::uint8_t> record = record_of(text->text());
  // This has to stop the test on failure, because the comparisons below read at set offsets up to
  // byte 126 and would run past the end of a shorter record.
  ASSERT_EQ(record.size(), 158u);
  // Three two-letter fields open the record: signature algorithm at 0, key derivation at 2,
  // checksum algorithm at 4. "Sc" in the middle marks scrypt.
  EXPECT_EQ(0, std::memcmp(record.data(), "EdScB2", 6));
  // The key id starts at 54, the 64 key bytes at 62, and the 32-byte checksum fills 126 to 157.
  // The damage tests below use the same offsets.
  EXPECT_NE(0, std::memcmp(record.data() + 62, key.ed25519.data(), 64));

  int calls = 0;
  // The trailing space is the only difference, so this also shows that a password is not trimmed
  // before the key is derived.
  auto wrong = read_secret_key_file(text->text(), password("correct horse ", calls));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "wrong password for this secret key");
  auto right = read_secret_key_file(text->text(), password("correct horse", calls));
  ASSERT_TRUE(right.has_value()) << right.error().message;
  expect_same_key(*right, key);
  // One request for each reading: a wrong password ends the reading and is not followed by a
  // second question.
  EXPECT_EQ(calls, 2);
}

TEST(SecretKeyFile, MinisignsZeroChecksumOfAnUnencryptedKeyIsAccepted) {
  const SecretKey key = generate_key_pair();
  std::vector<std::uint8_t> record = record_of(secret_key_file_text(key, nullptr)->text());
  // Clears the 32 checksum bytes from 126 to the end. The reader must take all zeros as "no
  // checksum" and not as a checksum that fails to match.
  std::fill(record.begin() + 126, record.end(), 0);
  int calls = 0;
  auto read = read_secret_key_file(file_of(record), no_password_expected(calls));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  expect_same_key(*read, key);
}

TEST(SecretKeyFile, DamageIsNamed) {
  const SecretKey key = generate_key_pair();
  const std::string good = secret_key_file_text(key, nullptr)->text();
  const std::vector<std::uint8_t> record = record_of(good);
  // Overwrites bytes in a copy, starting at `at`, and leaves the length alone. `at` plus the
  // length of `bytes` must stay within the 158 bytes.
  auto damaged = [&record](std::size_t at, std::string_view bytes) {
    std::vector<std::uint8_t> changed = record;
    std::copy(bytes.begin(), bytes.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
    return file_of(changed);
  };
  // Bits flipped, so that a random key byte that already had the value written cannot leave the key undamaged.
  auto flipped = [&record](std::size_t at) {
    std::vector<std::uint8_t> changed = record;
    changed[at] ^= 0x01;
    return file_of(changed);
  };
  // With the checksum cleared, a changed key byte gets past the checksum comparison, and only the
  // check that the public half belongs to the seed is left to notice it.
  auto without_checksum = [&record](std::size_t flip_at) {
    std::vector<std::uint8_t> changed = record;
    std::fill(changed.begin() + 126, changed.end(), 0);
    changed[flip_at] ^= 0x01;
    return file_of(changed);
  };
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  // Each message is a part of the expected error, so the wording around it may change. The 212
  // asterisks have exactly the length of a real key line, which leaves the alphabet as the only
  // thing wrong. Offset 54 is in the key id, so the checksum must cover the id as well as the key.
  // The seed fills 62 to 93 and the public half 94 to 125; 62 + 5 and 62 + 40 hit one each.
  const Case cases[] = {
      {"no comment line", good.substr(good.find('\n') + 1), "does not start with an untrusted comment line"},
      {"one line only", "untrusted comment: x", "does not start with an untrusted comment line"},
      {"key line cut short", good.substr(0, good.size() - 6) + "\n", "not the base64 of a 158-byte secret key"},
      {"key line not base64", "untrusted comment: x\n" + std::string(212, '*') + "\n", "not the base64 of a 158-byte"},
      {"a public key file", std::string(kMinisignPublicKeyFile), "not the base64 of a 158-byte secret key"},
      {"signature algorithm", damaged(0, "Xd"), "signature algorithm is not Ed25519"},
      {"checksum algorithm", damaged(4, "B3"), "checksum algorithm is not BLAKE2b"},
      {"key derivation", damaged(2, "Zz"), "neither scrypt nor none"},
      {"secret key byte changed", flipped(70), "checksum does not match the key"},
      {"key id changed", flipped(54), "checksum does not match the key"},
      // Without a checksum (minisign's unencrypted form) a changed seed still cannot give a key nobody has.
      {"seed changed, no checksum", without_checksum(62 + 5), "public half does not belong to its secret half"},
      {"public half changed, no checksum", without_checksum(62 + 40), "public half does not belong"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    auto read = read_secret_key_file(c.file, no_password_expected(calls));
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << c.name << ": " << read.error().message;
    EXPECT_EQ(calls, 0) << c.name;
  }
}

// A hostile file cannot make the reader allocate without bound; it is refused before any password is asked.
TEST(SecretKeyFile, ScryptLimitsBeyondMinisignsAreRefusedBeforeThePassword) {
  const std::vector<std::uint8_t> record = record_of(secret_key_file_text(generate_key_pair(), nullptr)->text());
  struct Case {
    const char* name;
    std::size_t at;  // opslimit at 38, memlimit at 46, little-endian
    std::uint64_t value;
  };
  // One above the limit pins the exact boundary; the maximal value would expose arithmetic that
  // wraps before the comparison. A case changes one limit and leaves the other as written, and the
  // next test shows that the limits as written get as far as the password.
  const Case cases[] = {
      {"opslimit one above", 38, kScryptOpsLimit + 1},
      {"opslimit maximal", 38, ~std::uint64_t{0}},
      {"memlimit one above", 46, kScryptMemLimit + 1},
      {"memlimit maximal", 46, ~std::uint64_t{0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> changed = record;
    // Relabels an unencrypted record as scrypt, which spares the test a real derivation. The
    // contents no longer fit the label, but the reader must refuse the limits before that can
    // matter.
    std::memcpy(changed.data() + 2, "Sc", 2);
    // Writes the value lowest byte first whatever the byte order of the machine: 0x0102 becomes 02
    // 01 followed by six zeros.
    for (int i = 0; i < 8; ++i)
      changed[c.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.value >> (8 * i));
    int calls = 0;
    auto read = read_secret_key_file(file_of(changed), no_password_expected(calls));
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().message.find("more scrypt work than minisign ever uses"), std::string::npos)
        << c.name << ": " << read.error().message;
    EXPECT_EQ(calls, 0) << c.name;
  }
}

TEST(SecretKeyFile, APasswordThatCannotBeHadEndsTheReading) {
  std::vector<std::uint8_t> record = record_of(secret_key_file_text(generate_key_pair(), nullptr)->text());
  // The limits in this record are acceptable, so the reader goes on to ask for the password. The
  // source's own error must then come back unchanged, not reworded as a wrong password.
  std::memcpy(record.data() + 2, "Sc", 2);
  auto read = read_secret_key_file(file_of(record), [](SecretText&) -> Status { return fail("no terminal"); });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "no terminal");
}

}  // namespace
}  // namespace ervo::release
