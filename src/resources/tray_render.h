// The drawing steps behind the tray icons: the anti-aliased disc, the area-average scaling of the
// symbol's alpha mask, and drawing a colour through a mask. Pure functions over values.
#pragma once

#include <cstdint>
#include <vector>

#include "resources/png_codec.h"

namespace movra::resources {

// An 8-bit coverage image, rows top to bottom.
struct AlphaMask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height bytes

  AlphaMask() = default;
  AlphaMask(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h, 0) {}

  uint8_t At(int x, int y) const { return pix[static_cast<size_t>(y) * width + x]; }
};

// An opaque colour.
struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// Paints a disc of radius 494/1024 of the side about the centre of a square canvas. Pixels wholly
// inside get (r, g, b, a); pixels in the one-pixel band at the rim get the fraction of 8 x 8
// sub-samples inside the circle as alpha (with colour r, g, b); pixels outside, and band pixels
// whose coverage rounds to 0, are left untouched. The canvas must be square.
void PaintTrayCircle(RgbaImage& canvas, uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// The mask scaled to size x size by an exact area average, rounded half up. A mask that already
// has that width is returned as it is. The mask must be square and size at least 1.
AlphaMask ScaleTraySymbol(const AlphaMask& mask, int size);

// Draws the opaque colour through the mask over the canvas (source-over, straight alpha). The
// mask and the canvas have the same size.
void DrawThroughMask(RgbaImage& canvas, Rgb colour, const AlphaMask& mask);

// Every pixel's alpha.
AlphaMask AlphaOf(const RgbaImage& image);

}  // namespace movra::resources
