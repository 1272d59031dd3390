// Test helpers over decoded images.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "resources/png_codec.h"
#include "resources/tray_render.h"

namespace movra::resources::testing {

// Decodes or fails the current test.
inline RgbaImage MustDecode(std::span<const uint8_t> png) {
  auto image = DecodePNG(png);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().Text());
  return image ? *image : RgbaImage();
}

inline Rgb PixelRgb(const RgbaImage& image, int x, int y) {
  const uint8_t* p = image.At(x, y);
  return {p[0], p[1], p[2]};
}

// The most frequent colour among fully opaque pixels: a state icon's disc colour.
inline Rgb MostCommonOpaque(const RgbaImage& image) {
  std::map<std::tuple<int, int, int>, int> counts;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.At(x, y);
      if (p[3] == 255) ++counts[{p[0], p[1], p[2]}];
    }
  }
  std::tuple<int, int, int> best{};
  int best_count = -1;
  for (const auto& [colour, count] : counts) {
    if (count > best_count) best = colour, best_count = count;
  }
  auto [r, g, b] = best;
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
}

}  // namespace movra::resources::testing

namespace movra::resources {
inline void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}
}  // namespace movra::resources
