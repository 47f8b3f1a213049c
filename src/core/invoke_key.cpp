/*
 * Encodes freshly drawn random bytes as text; a failed draw returns its error before anything is
 * encoded.
 */
#include "core/invoke_key.hpp"

#include <array>
#include <cstdint>

#include "core/z85.hpp"
#include "os/random.hpp"

namespace ervo {

Result<std::string> generate_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  auto filled = os::fill_random(bytes);
  if (!filled) return std::unexpected(filled.error());
  return z85_encode(bytes);
}

}  // namespace ervo
