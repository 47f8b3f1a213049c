// minisign key pairs and their file formats: the public-key file, the secret-key file (scrypt-protected or not), and
// the public key in the forms the maker passes on the command line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/error.hpp"
#include "release/secret.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::release {

using update::KeyId;
using update::MinisignPublicKey;

// The scrypt work the secret-key file asks for: minisign's "sensitive" limits, which it writes and which are also
// the most that a key file read here may ask for, so that a damaged or hostile file cannot demand unbounded memory.
inline constexpr std::uint64_t kScryptOpsLimit = 33554432;
inline constexpr std::uint64_t kScryptMemLimit = 1073741824;

struct SecretKey {
  KeyId key_id{};
  SecretBytes<64> ed25519;  // libsodium's layout: the 32-byte seed, then the 32-byte public key

  MinisignPublicKey public_key() const;
};

// A new key pair with a random key id. Any thread.
SecretKey generate_key_pair();

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in 16 upper-case hex digits.
std::string key_id_hex(const KeyId& key_id);

// The two-line public-key file ("untrusted comment: minisign public key <ID>", then the base64 key line).
std::string public_key_file_text(const MinisignPublicKey& key);
// The base64 key line alone (minisign's -P form).
std::string public_key_line(const MinisignPublicKey& key);
// The shell's `ERVO_UPDATER_PUBKEY` build setting: base64 of the whole public-key file.
std::string pubkey_setting(const MinisignPublicKey& key);

// Reads a public key given as the text of a public-key file, as the `ERVO_UPDATER_PUBKEY` value, or as a bare key
// line, and returns it in `ERVO_UPDATER_PUBKEY` form. The key itself is decoded by the shell's own code, so what is
// accepted here is what the shell accepts. Any thread.
Result<std::string> pubkey_setting_from_file_text(std::string_view file_text);
Result<std::string> pubkey_setting_from_argument(std::string_view value);

// The secret-key file. With a password, the key id, secret key and checksum are encrypted with a key stream that
// scrypt (libsodium's crypto_pwhash_scryptsalsa208sha256, minisign's limits, a random salt) derives from it;
// without one (`password` null) they are stored in the clear. Any thread.
Result<SecretText> secret_key_file_text(const SecretKey& key, const SecretText* password);

// Asked for the password only when the key file is encrypted; fills its argument or fails.
using PasswordSource = std::function<Status(SecretText& password)>;

// Reads a secret-key file; a wrong password and every kind of damage give a message of their own. Any thread.
Result<SecretKey> read_secret_key_file(std::string_view file_text, const PasswordSource& ask_password);

}  // namespace ervo::release
