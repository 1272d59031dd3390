// Build tool: writes the program's application icon for the desktop's icon theme,
// <out>/<n>x<n>/apps/movra.png for each size given, rendered as the window shows the idle state.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "resources/tray_icon.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <out folder> <size>...\n", argv[0]);
    return 2;
  }
  auto provider = movra::resources::NewTrayIconProvider();
  if (!provider) {
    std::fprintf(stderr, "%s\n", provider.error().Text().c_str());
    return 1;
  }
  const std::filesystem::path out = argv[1];
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    auto png = (*provider)->PNG({}, size);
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
