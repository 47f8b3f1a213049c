// A decoded image: 4 bytes a pixel in the order red, green, blue, alpha, rows top to bottom.
#pragma once

#include <cstdint>
#include <vector>

namespace ervo {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

}  // namespace ervo
