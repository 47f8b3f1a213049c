// The release tool's readers of outside files: a secret-key file (never asked for a password, so that no input
// costs a scrypt derivation) and a public key given on the command line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/key_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ervo::release::read_secret_key_file(
      text, [](ervo::release::SecretText&) -> ervo::Status { return ervo::fail("no password here"); });
  if (key) {
    // A key read from the file must give a public key the shell decodes.
    auto setting = ervo::release::pubkey_setting_from_argument(ervo::release::pubkey_setting(key->public_key()));
    if (!setting) __builtin_trap();
  }
  static_cast<void>(ervo::release::pubkey_setting_from_argument(text));
  return 0;
}
