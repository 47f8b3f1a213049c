// Icon pixels of the window system (blue, green, red, alpha) to RGBA, with the mask rule for icons without alpha.
#include "os/windows/icon_pixels.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ervo::windows {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Red and blue change places, so {1, 2, 3, 128} becomes {3, 2, 1, 128}. Alpha is judged over the
// whole icon: a single non-zero value makes the mask irrelevant. Otherwise each pixel has four
// mask bytes, where a first byte of 0 gives 255 and 0xFF or 1 gives 0.
TEST(IconPixels, ConvertsAndAppliesTheMaskOnlyWithoutAlpha) {
  const struct {
    const char* name;
    Bytes color;
    Bytes mask;
    Bytes rgba;
  } cases[] = {
      {"alpha kept, mask ignored", {1, 2, 3, 128, 4, 5, 6, 0}, {}, {3, 2, 1, 128, 6, 5, 4, 0}},
      {"one non-zero alpha keeps every alpha",
       {1, 2, 3, 0, 4, 5, 6, 1},
       {0xFF, 0, 0, 0, 0, 0, 0, 0},
       {3, 2, 1, 0, 6, 5, 4, 1}},
      {"all-zero alpha: mask 0 opaque, else transparent",
       {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0},
       {0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0},
       {3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 0}},
      {"only the mask's first byte counts", {10, 20, 30, 0}, {0, 0xFF, 0xFF, 0xFF}, {30, 20, 10, 255}},
      {"empty icon", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto rgba = icon_pixels_to_rgba(c.color, c.mask);
    ASSERT_TRUE(rgba.has_value()) << c.name;
    EXPECT_EQ(*rgba, c.rgba) << c.name;
  }
}

// The mask is required only when no pixel has alpha; then it must cover them all, so two pixels
// need 8 bytes and 4 are refused. An empty icon is not broken and gives an empty result.
TEST(IconPixels, RefusesBrokenBitmaps) {
  EXPECT_FALSE(icon_pixels_to_rgba(Bytes{1, 2, 3}, Bytes{}).has_value()) << "not whole pixels";
  EXPECT_FALSE(icon_pixels_to_rgba(Bytes{1, 2, 3, 0}, Bytes{}).has_value()) << "no alpha and no mask";
  EXPECT_FALSE(icon_pixels_to_rgba(Bytes{1, 2, 3, 0, 4, 5, 6, 0}, Bytes{0, 0, 0, 0}).has_value()) << "short mask";
}

}  // namespace
}  // namespace ervo::windows
