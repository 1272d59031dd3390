/*
 * Checks the disc painter, the mask scaler and the compositing step on small images built in
 * memory. The disc is compared with geometry worked out again here, pixel by pixel and by total
 * area. Scaling and compositing run through tables of hand-computed results in which rounding
 * matters, and the scaler also has to keep a uniform mask uniform.
 */
#include "resources/tray_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "resources/test_images.h"
#include "resources/tray_icon.h"

namespace movra::resources {
namespace {

struct Pixel {
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

Pixel At(const RgbaImage& image, int x, int y) {
  const uint8_t* p = image.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

RgbaImage Filled(int n, Pixel fill) {
  RgbaImage image(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      uint8_t* p = image.At(x, y);
      p[0] = fill.r, p[1] = fill.g, p[2] = fill.b, p[3] = fill.a;
    }
  return image;
}

TEST(PaintTrayCircle, CentreBandAndOutsideAtEverySize) {
  // An unlikely colour with a nonzero alpha, so that a pixel left untouched can be told from one
  // that was painted or cleared.
  const Pixel background{1, 2, 3, 4};
  for (int n : kTrayIconSizes) {
    SCOPED_TRACE(n);
    RgbaImage canvas = Filled(n, background);
    PaintTrayCircle(canvas, 22, 163, 74, 255);
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(At(canvas, n / 2, n / 2), (Pixel{22, 163, 74, 255}));
    EXPECT_EQ(At(canvas, 0, 0), background);

    const double radius = 494.0 * n / 1024.0;
    int band = 0;
    double coverage = 0;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const Pixel p = At(canvas, x, y);
        const double d = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0);
        // The margins match the painter's: beyond them a pixel must be exactly background or
        // exactly the fill, and between them partial alpha is allowed.
        if (d >= radius + 0.71) {
          ASSERT_EQ(p, background) << x << "," << y;
        } else if (d <= radius - 0.71) {
          ASSERT_EQ(p, (Pixel{22, 163, 74, 255})) << x << "," << y;
        } else if (p.a > 0 && p.a < 255 && p != background) {
          ++band;
        }
        // Untouched pixels are left out, since the background's own alpha of 4 would add to the
        // sum.
        if (p != background) coverage += p.a / 255.0;
      }
    }
    EXPECT_GT(band, 0) << "no anti-aliased rim";
    // The painted area matches the circle's within the rim's rounding.
    const double area = std::numbers::pi * radius * radius;
    // Allows an error of 0.05 pixel along the whole circumference, plus one pixel.
    EXPECT_NEAR(coverage, area, 2 * std::numbers::pi * radius * 0.05 + 1);
  }
}

TEST(PaintTrayCircle, InsideTakesTheAlphaGivenAndTheRimItsCoverage) {
  RgbaImage canvas(64, 64);
  PaintTrayCircle(canvas, 5, 101, 207, 100);
  EXPECT_EQ(At(canvas, 32, 32), (Pixel{5, 101, 207, 100}));
  // The rim's alpha comes from sub-sample coverage alone, so it falls from the inside outwards.
  int previous = 256;
  for (int x = 32; x < 64; ++x) {
    const int a = At(canvas, x, 32).a;
    // Skips the interior. At x = 62, 56 of the 64 sub-samples lie inside and give alpha 223, more
    // than the interior's 100; at x = 63 none do, so that pixel is not painted.
    if (a == 100) continue;
    EXPECT_LE(a, previous) << x;
    previous = a;
  }
}

TEST(ScaleTraySymbol, AreaAverages) {
  // 3 -> 2: each target pixel covers 1.5 x 1.5 source pixels.
  AlphaMask corner(3, 3);
  corner.pix[0] = 255;  // (0, 0): 2 x 2 of the 3 x 3 units inside target (0, 0)
  AlphaMask middle(3, 3);
  middle.pix[4] = 255;  // (1, 1): 1 x 1 unit inside every target pixel
  AlphaMask blocks(4, 4);
  const uint8_t block_values[16] = {1, 2, 0, 0, 3, 4, 0, 1, 9, 9, 200, 201, 9, 9, 201, 201};
  std::copy(std::begin(block_values), std::end(block_values), blocks.pix.begin());

  // Holds each mask by reference, so the masks above have to outlive the table.
  struct Case {
    const char* name;
    const AlphaMask& mask;
    int size;
    std::vector<uint8_t> want;
  } cases[] = {
      {"corner", corner, 2, {113, 0, 0, 0}},    // 255 * 4 / 9 = 113.3
      {"middle", middle, 2, {28, 28, 28, 28}},  // 255 / 9 = 28.3
      // 2 x 2 blocks: 10/4 = 2.5 rounds up; 1/4 rounds down; 803/4 = 200.75.
      {"blocks", blocks, 2, {3, 0, 9, 201}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlphaMask got = ScaleTraySymbol(c.mask, c.size);
    EXPECT_EQ(got.width, c.size);
    EXPECT_EQ(got.height, c.size);
    EXPECT_EQ(got.pix, c.want);
  }
}

TEST(ScaleTraySymbol, KeepsUniformMasksAndReturnsTheSameSize) {
  AlphaMask full(1024, 1024);
  // If the weights of a target pixel summed to less than the divisor, 255 would come out lower at
  // that size.
  std::fill(full.pix.begin(), full.pix.end(), 255);
  for (int n : kTrayIconSizes) {
    AlphaMask got = ScaleTraySymbol(full, n);
    ASSERT_EQ(got.pix.size(), static_cast<size_t>(n) * n);
    EXPECT_TRUE(std::all_of(got.pix.begin(), got.pix.end(), [](uint8_t a) { return a == 255; }))
        << n;
  }
  // Equal width takes the early return, so the lone 9 must come back in place and unaveraged.
  AlphaMask odd(5, 5);
  odd.pix[7] = 9;
  EXPECT_EQ(ScaleTraySymbol(odd, 5).pix, odd.pix);
}

TEST(DrawThroughMask, ComposesSourceOverStraightAlpha) {
  // In the last case alpha is 128 * 255 + 128 * 127 = 48896 before scaling down, so red is 255 *
  // 128 * 127 / 48896 = 84.8, stored as 85, and the stored alpha is 48896 / 255 = 191.7, stored as
  // 192.
  struct Case {
    const char* name;
    Pixel dst;
    Rgb colour;
    uint8_t mask;
    Pixel want;
  } cases[] = {
      {"no coverage", {5, 101, 207, 255}, {16, 24, 32}, 0, {5, 101, 207, 255}},
      {"full coverage", {5, 101, 207, 255}, {16, 24, 32}, 255, {16, 24, 32, 255}},
      {"half over opaque", {5, 101, 207, 255}, {16, 24, 32}, 128, {11, 62, 119, 255}},
      // Over nothing the colour stays whole; only the alpha is partial.
      {"half over clear", {0, 0, 0, 0}, {16, 24, 32}, 128, {16, 24, 32, 128}},
      {"half over half", {255, 0, 0, 128}, {0, 0, 255}, 128, {85, 0, 170, 192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage canvas = Filled(1, c.dst);
    AlphaMask mask(1, 1);
    mask.pix[0] = c.mask;
    DrawThroughMask(canvas, c.colour, mask);
    EXPECT_EQ(At(canvas, 0, 0), c.want);
  }
}

}  // namespace
}  // namespace movra::resources
