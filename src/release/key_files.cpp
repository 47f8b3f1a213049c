/*
 * Builds, writes and parses minisign key pairs, in the file formats and in the base64 setting form
 * of the public key. A secret key travels as one fixed-size record: writing fills it, computes the
 * checksum and then encrypts, while reading decodes, decrypts, verifies the checksum and only then
 * extracts the key. Both directions share the checksum and key-stream helpers, so the two stay
 * compatible only while those and the offsets agree. Public keys go through the update code's
 * decoder before a setting supplied from outside is accepted.
 */
#include "release/key_files.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "release/base64_encode.hpp"
#include "update/verify/base64_decode.hpp"

namespace ervo::release {
namespace {

// Reading a secret key asks only for this prefix; the longer comment lines that follow are used
// for writing.
constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::string_view kPublicKeyComment = "untrusted comment: minisign public key ";
constexpr std::string_view kEncryptedComment = "untrusted comment: minisign encrypted secret key\n";
constexpr std::string_view kUnencryptedComment = "untrusted comment: minisign unencrypted secret key\n";
constexpr std::string_view kDamaged = "the secret key file is damaged: ";

// The secret-key record, byte offsets as minisign stores it.
constexpr std::size_t kSignatureAlgorithmAt = 0;
constexpr std::size_t kKdfAlgorithmAt = 2;
constexpr std::size_t kChecksumAlgorithmAt = 4;
constexpr std::size_t kSaltAt = 6;
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kOpsLimitAt = 38;
constexpr std::size_t kMemLimitAt = 46;
// Three 2-byte algorithm tags, the 32-byte salt and two 8-byte limits come before it: 6 + 32 + 16
// = 54.
constexpr std::size_t kKeyIdAt = 54;  // from here to the end: the part scrypt's key stream encrypts
constexpr std::size_t kSecretKeyAt = 62;
constexpr std::size_t kChecksumAt = 126;
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kRecordBytes = 158;
// 158 - 54 = 104 bytes: key id 8, secret key 64, checksum 32.
constexpr std::size_t kEncryptedBytes = kRecordBytes - kKeyIdAt;

using Record = SecretBytes<kRecordBytes>;

// Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zero bytes.
void store_le64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Starts at the highest byte, in[7], so that each shift makes room for the next lower one; the
// inverse of store_le64.
std::uint64_t load_le64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// BLAKE2b-256 over the signature algorithm, the key id and the secret key: what tells a right password from a wrong
// one, and an intact key from a damaged one.
void compute_checksum(const std::uint8_t* record, std::uint8_t* out) {
  // The record must be in plain form here. The key derivation fields are left out of the hash, so
  // a key has the same checksum with or without a password.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kChecksumBytes);
  crypto_generichash_update(&state, record + kSignatureAlgorithmAt, 2);
  crypto_generichash_update(&state, record + kKeyIdAt, 8);
  crypto_generichash_update(&state, record + kSecretKeyAt, 64);
  crypto_generichash_final(&state, out, kChecksumBytes);
  sodium_memzero(&state, sizeof state);
}

// XORs the encrypted part of the record with the key stream that scrypt derives from the password and the salt.
Status apply_key_stream(std::uint8_t* record, const SecretText& password, std::uint64_t opslimit,
                        std::uint64_t memlimit) {
  // XOR undoes itself, so the same call encrypts and decrypts, provided the password, salt and
  // both limits are the same. The stream covers the checksum as well, which is why a wrong
  // password garbles it.
  SecretBytes<kEncryptedBytes> stream;
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.text().data(), password.text().size(),
                                         record + kSaltAt, static_cast<unsigned long long>(opslimit),
                                         static_cast<std::size_t>(memlimit)) != 0) {
    return fail("cannot derive a key from the password (scrypt needs " + std::to_string(memlimit >> 20) +
                " MiB of memory)");
  }
  for (std::size_t i = 0; i < kEncryptedBytes; ++i) record[kKeyIdAt + i] ^= stream.data()[i];
  return {};
}

bool all_zero(const std::uint8_t* bytes, std::size_t length) { return sodium_is_zero(bytes, length) == 1; }

// The key line of a secret-key file: the second line, without its line end.
Result<std::string_view> second_line(std::string_view text) {
  // The prefix and the line end are both required, so a text of one line is refused. The key line
  // itself may lack its line end, because find then gives npos and substr takes all that remains.
  // A carriage return before the line end is dropped.
  const std::size_t first_end = text.find('\n');
  if (!text.starts_with(kCommentPrefix) || first_end == std::string_view::npos) {
    return fail(std::string(kDamaged) + "it does not start with an untrusted comment line");
  }
  std::string_view rest = text.substr(first_end + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The 42-byte payload of a public-key line: 2 for the algorithm, 8 for the key id, 32 for the key.
std::string public_key_bytes(const MinisignPublicKey& key) {
  std::string bytes = "Ed";
  bytes.append(key.key_id.begin(), key.key_id.end());
  bytes.append(key.ed25519_key.begin(), key.ed25519_key.end());
  return bytes;
}

// Hands the setting back unchanged once it decodes; the decoded key itself is not needed.
Result<std::string> checked_setting(std::string setting) {
  auto key = update::decode_public_key(setting);
  if (!key) return fail("not a minisign public key: " + key.error().message);
  return setting;
}

}  // namespace

MinisignPublicKey SecretKey::public_key() const {
  MinisignPublicKey key;
  key.key_id = key_id;
  // libsodium lays out an Ed25519 secret key as a 32-byte seed followed by the 32-byte public key,
  // so the public half is copied from offset 32.
  std::copy_n(ed25519.data() + 32, 32, key.ed25519_key.begin());
  return key;
}

SecretKey generate_key_pair() {
  SecretKey key;
  // Needed only as an output argument: the same bytes are the second half of the secret key, where
  // public_key() finds them. The key id is random and not derived from the key.
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_keypair(public_key.data(), key.ed25519.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string key_id_hex(const KeyId& key_id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Goes from the last byte to the first, printing the id as a little-endian number: an id whose
  // bytes run from 01 to AB starts with "AB" and ends with "01".
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    hex.push_back(kDigits[*byte >> 4]);
    hex.push_back(kDigits[*byte & 0x0F]);
  }
  return hex;
}

std::string public_key_line(const MinisignPublicKey& key) { return encode_base64(public_key_bytes(key)); }

std::string public_key_file_text(const MinisignPublicKey& key) {
  return std::string(kPublicKeyComment) + key_id_hex(key.key_id) + "\n" + public_key_line(key) + "\n";
}

// Base64 is applied twice: the key line inside the file text is already encoded, and the whole
// text, comment included, is encoded again.
std::string pubkey_setting(const MinisignPublicKey& key) { return encode_base64(public_key_file_text(key)); }

Result<std::string> pubkey_setting_from_file_text(std::string_view file_text) {
  return checked_setting(encode_base64(file_text));
}

Result<std::string> pubkey_setting_from_argument(std::string_view value) {
  // The full setting is tried first and returned as given; only a value that fails there is looked
  // at as a bare key line.
  if (update::decode_public_key(value)) return std::string(value);
  // A bare key line: 42 bytes, "Ed", the key id and the Ed25519 key.
  auto bytes = update::decode_base64(value);
  // Size is tested before the bytes are indexed. Either algorithm tag is accepted, but the setting
  // built from the key is written with "Ed".
  if (bytes && bytes->size() == 42 && (*bytes)[0] == 'E' && ((*bytes)[1] == 'd' || (*bytes)[1] == 'D')) {
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.ed25519_key.begin());
    return pubkey_setting(key);
  }
  return fail(
      "not a minisign public key: expected the base64 of a public-key file (the ERVO_UPDATER_PUBKEY value) or a "
      "public-key line");
}

Result<SecretText> secret_key_file_text(const SecretKey& key, const SecretText* password) {
  Record record;
  std::uint8_t* r = record.data();
  std::memcpy(r + kSignatureAlgorithmAt, "Ed", 2);
  std::memcpy(r + kChecksumAlgorithmAt, "B2", 2);
  std::copy(key.key_id.begin(), key.key_id.end(), r + kKeyIdAt);
  std::copy_n(key.ed25519.data(), 64, r + kSecretKeyAt);
  // Must come before the encryption, which covers the checksum field too and would otherwise
  // change the bytes being hashed.
  compute_checksum(r, r + kChecksumAt);
  // A null password means an unencrypted file. The salt is drawn anew for each file, so the same
  // password gives a different key stream, and the limits are stored because reading needs them to
  // derive it again.
  if (password) {
    std::memcpy(r + kKdfAlgorithmAt, "Sc", 2);
    randombytes_buf(r + kSaltAt, kSaltBytes);
    store_le64(r + kOpsLimitAt, kScryptOpsLimit);
    store_le64(r + kMemLimitAt, kScryptMemLimit);
    if (auto encrypted = apply_key_stream(r, *password, kScryptOpsLimit, kScryptMemLimit); !encrypted) {
      return std::unexpected(encrypted.error());
    }
  }
  const std::string_view comment = password ? kEncryptedComment : kUnencryptedComment;
  SecretText line;
  encode_base64_into(std::span<const std::uint8_t>(r, kRecordBytes), line.storage());
  SecretText text;
  // Room for the comment, the key line and the final line end, so that the appends do not
  // reallocate and leave a copy of the key text behind.
  text.storage().reserve(comment.size() + line.text().size() + 1);
  text.storage().append(comment).append(line.text()).push_back('\n');
  return text;
}

Result<SecretKey> read_secret_key_file(std::string_view file_text, const PasswordSource& ask_password) {
  auto line = second_line(file_text);
  if (!line) return std::unexpected(line.error());
  auto decoded = update::decode_base64(*line);
  if (!decoded || decoded->size() != kRecordBytes) {
    // Input of the wrong length may still hold most of a key, so it is wiped before the failure is
    // returned.
    if (decoded) sodium_memzero(decoded->data(), decoded->size());
    return fail(std::string(kDamaged) + "its key line is not the base64 of a " + std::to_string(kRecordBytes) +
                "-byte secret key");
  }
  Record record;
  std::uint8_t* r = record.data();
  std::copy(decoded->begin(), decoded->end(), r);
  // Wiped right after the copy, ahead of the checks below, so none of their early returns leaves
  // the decoded key in this buffer.
  sodium_memzero(decoded->data(), decoded->size());

  if (std::memcmp(r + kSignatureAlgorithmAt, "Ed", 2) != 0) {
    return fail(std::string(kDamaged) + "its signature algorithm is not Ed25519");
  }
  if (std::memcmp(r + kChecksumAlgorithmAt, "B2", 2) != 0) {
    return fail(std::string(kDamaged) + "its checksum algorithm is not BLAKE2b");
  }
  const bool encrypted = std::memcmp(r + kKdfAlgorithmAt, "Sc", 2) == 0;
  // Two zero bytes stand for no key derivation; a tag that is neither these nor "Sc" is refused.
  if (!encrypted && !all_zero(r + kKdfAlgorithmAt, 2)) {
    return fail(std::string(kDamaged) + "its key derivation is neither scrypt nor none");
  }

  if (encrypted) {
    const std::uint64_t opslimit = load_le64(r + kOpsLimitAt);
    const std::uint64_t memlimit = load_le64(r + kMemLimitAt);
    // The limits come from the file and are not encrypted, so they are bounded before they can set
    // scrypt's time and memory. Lower values are accepted and used as stored.
    if (opslimit > kScryptOpsLimit || memlimit > kScryptMemLimit) {
      return fail(std::string(kDamaged) + "it asks for more scrypt work than minisign ever uses");
    }
    SecretText password;
    // The password is requested only for an encrypted key, and only after the record's own fields
    // have passed.
    if (auto asked = ask_password(password); !asked) return std::unexpected(asked.error());
    if (auto decrypted = apply_key_stream(r, password, opslimit, memlimit); !decrypted) {
      return std::unexpected(decrypted.error());
    }
  }

  SecretBytes<kChecksumBytes> checksum;
  // Computed over the record as it stands after decryption, to match what was hashed when the file
  // was written.
  compute_checksum(r, checksum.data());
  // minisign leaves the checksum of an unencrypted key all zero; any other value must be right.
  const bool checksum_given = encrypted || !all_zero(r + kChecksumAt, kChecksumBytes);
  if (checksum_given && sodium_memcmp(checksum.data(), r + kChecksumAt, kChecksumBytes) != 0) {
    // Damage to the salt or to the encrypted bytes leads to the same mismatch and is reported this
    // way too, since the two cases cannot be told apart here.
    if (encrypted) return fail("wrong password for this secret key");
    return fail(std::string(kDamaged) + "its checksum does not match the key");
  }

  SecretKey key;
  std::copy_n(r + kKeyIdAt, key.key_id.size(), key.key_id.begin());
  std::copy_n(r + kSecretKeyAt, 64, key.ed25519.data());
  // The public half stored in the secret key must be the one its seed gives; otherwise every signature would be
  // made for a key nobody has.
  std::array<std::uint8_t, 32> derived_public{};
  SecretBytes<64> derived_secret;
  // Only the first 32 bytes, the seed, are read from the key. This check also covers an
  // unencrypted key whose checksum is all zero and was therefore not compared.
  crypto_sign_seed_keypair(derived_public.data(), derived_secret.data(), key.ed25519.data());
  if (std::memcmp(derived_public.data(), key.ed25519.data() + 32, 32) != 0) {
    return fail(std::string(kDamaged) + "its public half does not belong to its secret half");
  }
  return key;
}

}  // namespace ervo::release
