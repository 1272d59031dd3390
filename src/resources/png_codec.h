// PNG reading and writing for the icon renderer, over libpng.
//
// Images are 8-bit RGBA with straight (not premultiplied) alpha, rows top to bottom. The functions
// keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace movra::resources {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4 bytes: red, green, blue, alpha

  RgbaImage() = default;
  // A fully transparent image of the given size.
  RgbaImage(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 0) {}

  uint8_t* At(int x, int y) { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* At(int x, int y) const {
    return pix.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
};

// Decodes any PNG libpng reads (palette, grey, 16-bit, interlaced) into 8-bit RGBA. Images of more
// than 64 Mi pixels are refused.
core::Result<RgbaImage> DecodePNG(std::span<const uint8_t> data);

// Encodes as an 8-bit RGBA PNG at the fastest setting (no row filters, zlib level 1): the icons
// are small and made at run time.
core::Result<std::vector<uint8_t>> EncodePNG(const RgbaImage& image);

}  // namespace movra::resources
