// Base64 encoding (standard alphabet, with padding), the inverse of the shell's strict decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ervo::release {

std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// Encodes into `out` (replacing its contents) without intermediate copies, for secret bytes.
void encode_base64_into(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace ervo::release
