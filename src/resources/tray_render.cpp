/*
 * Paints a disc with a smoothed rim, resamples a square alpha mask by area averaging, and
 * composites a colour through a mask. Masks start as an image's alpha channel, may be scaled, and
 * then decide how much colour reaches each canvas pixel. Pixels are four bytes with alpha last.
 * The disc is measured in doubles from pixel centres, while scaling and compositing stay in
 * integers.
 */
#include "resources/tray_render.h"

#include <algorithm>

namespace movra::resources {

void PaintTrayCircle(RgbaImage& canvas, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const int n = canvas.width;
  const double c = n * 0.5;
  const double radius = 494.0 * n / 1024.0;
  // 0.71 is just over half a pixel's diagonal (0.7071), so a pixel whose centre lies beyond these
  // bounds is wholly outside or wholly inside and needs no sampling. Comparing squares avoids a
  // square root per pixel.
  const double outer = (radius + 0.71) * (radius + 0.71);
  const double inner = (radius - 0.71) * (radius - 0.71);
  const double radius2 = radius * radius;
  for (int y = 0; y < n; ++y) {
    const double dy = y + 0.5 - c;
    for (int x = 0; x < n; ++x) {
      const double dx = x + 0.5 - c;
      const double d2 = dx * dx + dy * dy;
      if (d2 >= outer) continue;
      int alpha = a;
      if (d2 > inner) {
        int count = 0;
        for (int k = 0; k < 8; ++k) {
          const double sx = dx - 0.5 + (k + 0.5) * 0.125;
          for (int l = 0; l < 8; ++l) {
            const double sy = dy - 0.5 + (l + 0.5) * 0.125;
            if (sx * sx + sy * sy <= radius2) ++count;
          }
        }
        // Rounds to nearest: 32 hits give (8160 + 32) / 64 = 128, and all 64 give 255.
        alpha = (count * 255 + 32) / 64;
      }
      if (alpha == 0) continue;
      uint8_t* p = canvas.At(x, y);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = static_cast<uint8_t>(alpha);
    }
  }
}

AlphaMask ScaleTraySymbol(const AlphaMask& mask, int size) {
  const int w = mask.width;
  if (size == w) return mask;
  AlphaMask out(size, size);
  // Lengths are measured in units where a source pixel is `size` long and a target pixel `w`
  // long, so every overlap is an integer and the average is exact.
  const uint64_t n = static_cast<uint64_t>(size);
  const uint64_t big_w = static_cast<uint64_t>(w);
  const uint64_t area = big_w * big_w;
  auto overlap = [&](uint64_t target, uint64_t source) {
    const uint64_t lo = std::max(big_w * target, n * source);
    const uint64_t hi = std::min(n * (source + 1), big_w * (target + 1));
    // The values are unsigned, so without the comparison a gap would wrap round to a huge weight.
    return hi > lo ? hi - lo : 0;
  };
  for (uint64_t y = 0; y < n; ++y) {
    const uint64_t v0 = big_w * y / n;
    // Rounded up to take in a partly covered last pixel: for 3 -> 2, target 0 reads sources 0 and
    // 1 with weights 2 and 1.
    const uint64_t v1 = std::min(big_w, (big_w * (y + 1) + n - 1) / n);
    for (uint64_t x = 0; x < n; ++x) {
      const uint64_t u0 = big_w * x / n;
      const uint64_t u1 = std::min(big_w, (big_w * (x + 1) + n - 1) / n);
      uint64_t sum = 0;
      for (uint64_t v = v0; v < v1; ++v) {
        const uint64_t oy = overlap(y, v);
        if (oy == 0) continue;
        uint64_t row = 0;
        for (uint64_t u = u0; u < u1; ++u) {
          row += overlap(x, u) * mask.pix[v * big_w + u];
        }
        sum += row * oy;
      }
      // The weights of one target pixel add up to area, so a uniform mask keeps its value.
      out.pix[y * n + x] = static_cast<uint8_t>((sum + area / 2) / area);
    }
  }
  return out;
}

void DrawThroughMask(RgbaImage& canvas, Rgb colour, const AlphaMask& mask) {
  const uint8_t src[3] = {colour.r, colour.g, colour.b};
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      const uint32_t m = mask.At(x, y);
      if (m == 0) continue;
      uint8_t* p = canvas.At(x, y);
      const uint32_t da = p[3];
      // In units of 1/255²: out alpha = m + da * (1 - m).
      const uint32_t alpha = m * 255 + da * (255 - m);
      for (int i = 0; i < 3; ++i) {
        const uint32_t num = src[i] * m * 255 + p[i] * da * (255 - m);
        p[i] = static_cast<uint8_t>((num + alpha / 2) / alpha);
      }
      p[3] = static_cast<uint8_t>((alpha + 127) / 255);
    }
  }
}

AlphaMask AlphaOf(const RgbaImage& image) {
  AlphaMask out(image.width, image.height);
  for (size_t i = 0; i < out.pix.size(); ++i) out.pix[i] = image.pix[i * 4 + 3];
  return out;
}

}  // namespace movra::resources
