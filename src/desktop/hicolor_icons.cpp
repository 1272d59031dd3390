// Build tool: writes the program's application icon for the desktop's icon theme,
// <out>/<n>x<n>/apps/movra.png for each size given: the brand picture (the window's application
// icon and the page's brand image) at every size, scaled down by an exact area average, so the
// program shows one picture wherever the desktop draws it and at whatever size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "resources/png_codec.h"
#include "resources/resources.h"
#include "resources/tray_render.h"

namespace {

using movra::resources::AlphaMask;
using movra::resources::RgbaImage;

// The image at size x size: each colour channel is averaged weighted by its alpha (premultiplied),
// so the transparent corners lend the rim no colour of their own.
RgbaImage Scale(const RgbaImage& image, int size) {
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  AlphaMask channel[4];
  for (auto& c : channel) c = AlphaMask(image.width, image.height);
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t a = image.pix[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      channel[c].pix[i] = static_cast<uint8_t>((image.pix[i * 4 + c] * a + 127) / 255);
    }
    channel[3].pix[i] = static_cast<uint8_t>(a);
  }
  RgbaImage out(size, size);
  AlphaMask scaled[4];
  for (int c = 0; c < 4; ++c) scaled[c] = movra::resources::ScaleTraySymbol(channel[c], size);
  for (size_t i = 0; i < static_cast<size_t>(size) * size; ++i) {
    const uint32_t a = scaled[3].pix[i];
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = a == 0 ? 0 : (scaled[c].pix[i] * 255u + a / 2) / a;
      out.pix[i * 4 + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
    out.pix[i * 4 + 3] = static_cast<uint8_t>(a);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <out folder> <size>...\n", argv[0]);
    return 2;
  }
  auto brand = movra::resources::DecodePNG(movra::resources::BrandImage());
  if (!brand || brand->width != brand->height) {
    std::fprintf(stderr, "the brand picture does not decode as a square image\n");
    return 1;
  }
  const std::filesystem::path out = argv[1];
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 1 || size > brand->width) {
      std::fprintf(stderr, "unsupported icon size %s\n", argv[i]);
      return 1;
    }
    auto png = movra::resources::EncodePNG(size == brand->width ? *brand : Scale(*brand, size));
    if (!png) {
      std::fprintf(stderr, "%s\n", png.error().Text().c_str());
      return 1;
    }
    const auto dir = out / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / "movra.png", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!f) {
      std::fprintf(stderr, "write %s failed\n", (dir / "movra.png").c_str());
      return 1;
    }
  }
  return 0;
}
