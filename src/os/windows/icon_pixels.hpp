// Pixels of the executable's icon as the window system hands them over, turned into RGBA for the default icon.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "os/error.hpp"

namespace ervo::windows {

// `color` and `mask` are the icon's colour and mask bitmaps read as 32-bit pixels (blue, green, red, alpha), top row
// first, of equal size. When some colour pixel has a non-zero alpha byte the alpha bytes are kept; otherwise alpha
// becomes 255 where the first byte of the mask pixel is 0 and 0 elsewhere (then `mask` must be as long as `color`).
// Finally blue and red trade places. Fails on a length that is not a whole number of pixels, or a missing mask.
Result<std::vector<std::uint8_t>> icon_pixels_to_rgba(std::span<const std::uint8_t> color,
                                                      std::span<const std::uint8_t> mask);

}  // namespace ervo::windows
