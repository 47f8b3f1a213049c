// libFuzzer target of the signature check's decoders: the strict base64 decoder and the minisign key and
// signature files. Properties checked beyond "no crash": the decoder accepts only canonical text (re-encoding what it
// accepted gives the input back), and nothing verifies against a signature the fuzzer made up.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/verify/base64_decode.hpp"
#include "update/verify/minisign.hpp"

namespace {

std::string to_base64(const std::uint8_t* data, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

// A real public key of a throwaway pair whose secret key was discarded: no input can carry a valid signature for it.
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 5EDF06504940E9D6\n"
    "RWTW6UBJUAbfXnTJ038UWlqVXm+ORSYXVAfRyGqWPDAFnSF5DFzGAZYg\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = ervo::update::decode_base64(text)) {
    if (to_base64(decoded->data(), decoded->size()) != text) std::abort();
  }

  const std::string as_file = to_base64(data, size);
  (void)ervo::update::decode_public_key(as_file);
  (void)ervo::update::decode_signature(as_file);
  const std::string public_key =
      to_base64(reinterpret_cast<const std::uint8_t*>(kPublicKeyFile.data()), kPublicKeyFile.size());
  const std::uint8_t artifact[] = {'M', 'Z'};
  if (ervo::update::verify_artifact(public_key, as_file, artifact, "0.2.0", false)) std::abort();
  return 0;
}
