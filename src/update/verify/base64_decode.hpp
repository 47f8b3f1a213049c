// Strict base64 decoding (standard alphabet, canonical padding) for the signature and public-key texts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::update {

// Decodes `text`, which must be padded with "=" to a multiple of four symbols and carry no set bits after the last
// encoded byte. Errors name their kind and, where there is one, the offending symbol and its offset:
// "Invalid symbol 45, offset 12.", "Invalid input length.", "Invalid last symbol 66, offset 3.", "Invalid padding."
// Any thread.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace ervo::update
