/*
 * Encodes bytes as Base64 with libsodium; both encode_base64 overloads end in encode_base64_into,
 * which writes straight into the caller's string.
 */
#include "release/base64_encode.hpp"

#include <sodium.h>

namespace ervo::release {

void encode_base64_into(std::span<const std::uint8_t> bytes, std::string& out) {
  // The length includes the terminating NUL: 3 bytes give 5, cut to 4 below, and empty input gives
  // 1, cut to 0.
  const std::size_t length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.assign(length, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(length - 1);  // the terminating NUL
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_base64_into(bytes, out);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ervo::release
