// The operating system's cryptographic random number generator.
#pragma once

#include <cstdint>
#include <span>

#include "os/error.hpp"

namespace ervo::os {

// Fills `bytes` from the system generator (getrandom on Linux; ProcessPrng, else BCryptGenRandom, on Windows).
// Errors: "failed to read the system random generator: <system message>". Any thread.
Status fill_random(std::span<std::uint8_t> bytes);

}  // namespace ervo::os
