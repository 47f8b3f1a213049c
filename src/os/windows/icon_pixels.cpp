/*
 * Turns an icon's colour and mask bytes into RGBA on a copy of the colour bytes: alpha is settled
 * first, then the channel order.
 */
#include "os/windows/icon_pixels.hpp"

#include <algorithm>
#include <utility>

namespace ervo::windows {

Result<std::vector<std::uint8_t>> icon_pixels_to_rgba(std::span<const std::uint8_t> color,
                                                      std::span<const std::uint8_t> mask) {
  if (color.size() % 4 != 0) return fail("icon colour bitmap is not made of 32-bit pixels");
  std::vector<std::uint8_t> pixels(color.begin(), color.end());

  bool has_alpha = false;
  for (std::size_t i = 3; i < pixels.size(); i += 4) has_alpha = has_alpha || pixels[i] != 0;
  if (!has_alpha) {
    if (mask.size() != color.size()) return fail("icon mask bitmap does not match its colour bitmap");
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i + 3] = mask[i] == 0 ? 255 : 0;
  }
  // The length check above keeps i + 2 and i + 3 in range; bytes 10 20 30 255 become 30 20 10 255.
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

}  // namespace ervo::windows
