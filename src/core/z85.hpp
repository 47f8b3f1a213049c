// ZeroMQ Base-85 (Z85, ZeroMQ RFC 32) encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "os/error.hpp"

namespace ervo {

// Encodes `bytes`, whose length must be a multiple of 4: every 4 bytes, read as a big-endian 32-bit number, become
// 5 characters of the Z85 alphabet, most significant digit first.
Result<std::string> z85_encode(std::span<const std::uint8_t> bytes);

}  // namespace ervo
