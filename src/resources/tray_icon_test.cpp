/*
 * Checks the icons from the pixels up to the finished icon file. Renders are decoded and compared
 * pixel by pixel with the expected disc and symbol colours, and the icon file is parsed by hand
 * and, where Python and Pillow are present, read back by a script. Other tests cover refused sizes
 * and states, the caches before and after Clear, concurrent use, and bad symbol images. Each
 * provider test builds its own provider, so no cache carries over between tests.
 */
#include "resources/tray_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "resources/resources.h"
#include "resources/test_images.h"

namespace movra::resources {
namespace {

using testing::MostCommonOpaque;
using testing::MustDecode;
using testing::PixelRgb;

// Entries k and k + 3 share a server state and differ only in the outgoing flag. The tests pick
// states by index, so the order matters.
constexpr TrayIconState kStates[] = {
    {TrayServerState::kNotShared, false},
    {TrayServerState::kSharing, false},
    {TrayServerState::kRemotelyConnected, false},
    {TrayServerState::kNotShared, true},
    {TrayServerState::kSharing, true},
    {TrayServerState::kRemotelyConnected, true},
};

// The colours are written out instead of taken from the kDisc constants, so a change to those
// constants makes the tests fail.
Rgb DiscOf(TrayIconState s) {
  switch (s.server) {
    case TrayServerState::kSharing:
      return {234, 133, 12};
    case TrayServerState::kRemotelyConnected:
      return {22, 163, 74};
    default:
      return {5, 101, 207};
  }
}

Rgb SymbolOf(TrayIconState s) { return s.outgoing ? Rgb{16, 24, 32} : Rgb{255, 255, 255}; }

// Returns null after a recorded failure, hence the ASSERT_TRUE at each caller.
std::shared_ptr<TrayIconProvider> MustProvider() {
  auto provider = NewTrayIconProvider();
  EXPECT_TRUE(provider.has_value()) << (provider ? "" : provider.error().Text());
  return provider ? *provider : nullptr;
}

// Reads `width` bytes, at most 4, low byte first: 0x96 0x00 gives 150. The caller has to make sure
// that they exist.
uint32_t LE(const std::vector<uint8_t>& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

// Set MOVRA_ICON_DUMP_DIR to keep every render for a look.
void Dump(const std::string& name, const std::vector<uint8_t>& bytes) {
  const char* dir = std::getenv("MOVRA_ICON_DUMP_DIR");
  // An empty value counts as unset.
  if (dir == nullptr || *dir == 0) return;
  std::filesystem::create_directories(dir);
  std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(TrayIconState, AssetURLs) {
  // The last two rows hold values outside the named states, which the enum can carry because its
  // underlying type is fixed.
  const std::pair<TrayIconState, const char*> cases[] = {
      {{TrayServerState::kNotShared, false}, "/movra-icons/normal.png"},
      {{TrayServerState::kSharing, false}, "/movra-icons/sharing.png"},
      {{TrayServerState::kRemotelyConnected, false}, "/movra-icons/incoming.png"},
      {{TrayServerState::kNotShared, true}, "/movra-icons/outgoing.png"},
      {{TrayServerState::kSharing, true}, "/movra-icons/sharing_outgoing.png"},
      {{TrayServerState::kRemotelyConnected, true}, "/movra-icons/bidirectional.png"},
      {{static_cast<TrayServerState>(3), false}, ""},
      {{static_cast<TrayServerState>(255), true}, ""},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(state.AssetURL(), want);
}

TEST(TrayIconProvider, EveryStateAtEverySize) {
  auto provider = MustProvider();
  ASSERT_TRUE(provider);
  // Built with the same functions as the provider's masks, so the mask tells exactly which pixels
  // the symbol covers at each size.
  const AlphaMask symbol = AlphaOf(MustDecode(SymbolImage()));
  for (int n : kTrayIconSizes) {
    const AlphaMask mask = ScaleTraySymbol(symbol, n);
    // The disc's radius is 494 on the 1024 grid, which gives 7.72 at 16 pixels and 30.875 at 64.
    const double radius = 494.0 * n / 1024.0;
    for (const auto& state : kStates) {
      SCOPED_TRACE(fmt::format("{} at {}", state.AssetURL(), n));
      auto png = provider->PNG(state, n);
      ASSERT_TRUE(png.has_value()) << png.error().Text();
      Dump(fmt::format("{}-{}.png", std::filesystem::path(state.AssetURL()).stem().string(), n),
           *png);
      const RgbaImage image = MustDecode(*png);
      ASSERT_EQ(image.width, n);
      ASSERT_EQ(image.height, n);
      // Counts of the pixels that fell into each class, checked after the loops.
      int disc = 0, glyph = 0, rim = 0;
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          const uint8_t* p = image.At(x, y);
          // Distance from the pixel's centre to the image's centre, hence the 0.5.
          const double d = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0);
          // Half a pixel's diagonal is about 0.707, so a pixel this far out lies wholly outside
          // the disc, and one as far inside lies wholly within it. Pixels between the two limits
          // may be blended and get no exact check.
          if (d >= radius + 0.71) {
            // The OR is 0 only if all four channels are, so a transparent pixel may not keep a
            // leftover colour.
            ASSERT_EQ(p[0] | p[1] | p[2] | p[3], 0) << "outside the disc at " << x << "," << y;
          } else if (d <= radius - 0.71 && mask.At(x, y) == 0) {
            ASSERT_EQ(p[3], 255);
            ASSERT_EQ(PixelRgb(image, x, y), DiscOf(state)) << x << "," << y;
            ++disc;
          } else if (mask.At(x, y) == 255) {
            // Full mask coverage has to hide the disc completely.
            ASSERT_EQ(p[3], 255);
            ASSERT_EQ(PixelRgb(image, x, y), SymbolOf(state)) << x << "," << y;
            ++glyph;
          } else if (d > radius - 0.71 && p[3] > 0 && p[3] < 255) {
            // Partly transparent pixels at the edge show that the rim is smoothed.
            ++rim;
          }
        }
      }
      // Without these counts the checks above could pass without having looked at a single pixel
      // of a class.
      EXPECT_GT(disc, 0);
      EXPECT_GT(glyph, 0);
      EXPECT_GT(rim, 0);
      EXPECT_EQ(MostCommonOpaque(image), DiscOf(state));
    }
  }
}

TEST(TrayIconProvider, RefusesUnsupportedSizesAndStates) {
  auto provider = MustProvider();
  ASSERT_TRUE(provider);
  // 3 is the first value past the named states.
  const TrayIconState bad_state{static_cast<TrayServerState>(3), false};
  const struct {
    TrayIconState state;
    int size;
    const char* want;
  } cases[] = {
      {kStates[0], 12, "unsupported tray icon size: 12"},
      {kStates[1], 0, "unsupported tray icon size: 0"},
      {kStates[2], -16, "unsupported tray icon size: -16"},
      {kStates[3], 512, "unsupported tray icon size: 512"},
      {bad_state, 64, "invalid tray server state: 3"},
      {{static_cast<TrayServerState>(200), true}, 16, "invalid tray server state: 200"},
      // The size is checked first.
      {bad_state, 12, "unsupported tray icon size: 12"},
  };
  for (const auto& c : cases) {
    auto png = provider->PNG(c.state, c.size);
    ASSERT_FALSE(png.has_value()) << c.want;
    EXPECT_EQ(png.error().Text(), c.want);
  }
  // ICO reports the same error as PNG, since it renders through the same path.
  auto ico = provider->ICO(bad_state);
  ASSERT_FALSE(ico.has_value());
  EXPECT_EQ(ico.error().Text(), "invalid tray server state: 3");
}

TEST(TrayIconProvider, CachesAndRendersTheSameAfterClear) {
  auto provider = MustProvider();
  ASSERT_TRUE(provider);
  auto first = provider->PNG(kStates[4], 48);
  auto again = provider->PNG(kStates[4], 48);
  auto ico = provider->ICO(kStates[4]);
  ASSERT_TRUE(first && again && ico);
  // Shows equal bytes only; it cannot tell a cached result from a second render.
  EXPECT_EQ(*first, *again);
  provider->Clear();
  // The caches are empty now, so this compares a new render with the old one: rendering and
  // encoding have to give the same bytes each time.
  EXPECT_EQ(provider->PNG(kStates[4], 48).value(), *first);
  EXPECT_EQ(provider->ICO(kStates[4]).value(), *ico);
  // Different states and sizes are different images.
  EXPECT_NE(provider->PNG(kStates[1], 48).value(), *first);
  // Together with the line above, shows that the cache key includes both the outgoing flag and the
  // size.
  EXPECT_NE(provider->PNG(kStates[4], 40).value(), *first);
}

TEST(TrayIconProvider, IconFileLayout) {
  auto provider = MustProvider();
  ASSERT_TRUE(provider);
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.AssetURL());
    auto ico = provider->ICO(state);
    ASSERT_TRUE(ico.has_value()) << ico.error().Text();
    const auto& b = *ico;
    // 6 bytes of header and nine entries of 16. Asserted first because the reads below index into
    // this part unchecked.
    ASSERT_GE(b.size(), 150u);
    EXPECT_EQ(LE(b, 0, 2), 0u);
    EXPECT_EQ(LE(b, 2, 2), 1u);
    EXPECT_EQ(LE(b, 4, 2), 9u);
    // Where the next image has to start; it moves on by each entry's length.
    size_t offset = 150;
    for (size_t i = 0; i < kIconFileSizes.size(); ++i) {
      const int size = kIconFileSizes[i];
      // Start of entry i: 6, 22, 38 and so on.
      const size_t e = 6 + 16 * i;
      // The field is one byte wide, so 256 is stored as 0.
      EXPECT_EQ(b[e], size == 256 ? 0 : size);
      EXPECT_EQ(b[e + 1], size == 256 ? 0 : size);
      EXPECT_EQ(b[e + 2], 0);
      EXPECT_EQ(b[e + 3], 0);
      EXPECT_EQ(LE(b, e + 4, 2), 1u);
      EXPECT_EQ(LE(b, e + 6, 2), 32u);
      const uint32_t length = LE(b, e + 8, 4);
      // Exact equality means that the images follow each other with no gap or overlap, in
      // directory order.
      ASSERT_EQ(LE(b, e + 12, 4), offset);
      // Has to hold before the slice below is taken.
      ASSERT_LE(offset + length, b.size());
      const std::vector<uint8_t> image(b.begin() + offset, b.begin() + offset + length);
      EXPECT_EQ(image, provider->PNG(state, size).value()) << size;
      offset += length;
    }
    // No bytes are left over after the last image.
    EXPECT_EQ(offset, b.size());
  }
}

// The icon file as an independent reader sees it.
TEST(TrayIconProvider, IconFileReadsBackWithPillow) {
  const char* python = "/usr/bin/python3";
  // The test needs an interpreter at this path and is skipped without one.
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
  auto provider = MustProvider();
  ASSERT_TRUE(provider);
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("movra-icon-{}-{}", ::getpid(), std::rand());
  std::filesystem::create_directories(dir);
  // The first and last states cover two disc colours and both symbol colours.
  for (const auto& state : {kStates[0], kStates[5]}) {
    auto ico = provider->ICO(state);
    ASSERT_TRUE(ico.has_value());
    const auto file = dir / "state.ico";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(ico->data()),
               static_cast<std::streamsize>(ico->size()));
    Dump(std::filesystem::path(state.AssetURL()).stem().string() + ".ico", *ico);
    // Standard error is merged into the output, so a failing script's message appears in the
    // assertion text.
    const std::string command = fmt::format("{} {}/testdata/read_icon.py {} 2>&1", python,
                                            MOVRA_RESOURCES_DIR, file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (size_t got = std::fread(buf, 1, sizeof(buf), pipe)) output.append(buf, got);
    // Waits for the script and returns a wait status, which has to be unpacked with the macros
    // below before it is compared with an exit code.
    const int status = ::pclose(pipe);
    // Exit code 77 is taken to mean that Pillow is missing. The directory is removed first because
    // GTEST_SKIP returns from the test.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "Pillow is not installed";
    }
    ASSERT_EQ(status, 0) << output;
    const Rgb disc = DiscOf(state);
    // One line per size follows, such as "16 16 PNG RGBA 5,101,207" for the first state.
    std::string want = "count 9\n";
    for (int size : kIconFileSizes) {
      want += fmt::format("{0} {0} PNG RGBA {1},{2},{3}\n", size, disc.r, disc.g, disc.b);
    }
    EXPECT_EQ(output, want);
  }
  std::filesystem::remove_all(dir);
}

TEST(TrayIconProvider, ThreadsShareOneCache) {
  auto provider = MustProvider();
  ASSERT_TRUE(provider);
  // Reference renders, made before the threads start and only read by them.
  std::vector<std::vector<uint8_t>> want;
  for (const auto& state : kStates) want.push_back(provider->PNG(state, 32).value());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Shifts the threads against each other, so that at any given i the six ask for six
        // different states: thread 2 at i = 5 takes state 1.
        const size_t k = static_cast<size_t>(t + i) % 6;
        // A failed render becomes an empty vector, which differs from the reference and is counted
        // too.
        if (provider->PNG(kStates[k], 32).value_or(std::vector<uint8_t>{}) != want[k]) ++wrong;
        if (i % 10 == 0 && !provider->ICO(kStates[k]).has_value()) ++wrong;
        // Each thread clears three times, at i = t, t + 17 and t + 34, so renders have to come out
        // right while the caches are emptied by others.
        if (i % 17 == t) provider->Clear();
      }
    });
  }
  // The join has to come before `wrong` is read and before the captured locals go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(NewTrayIconProvider, RefusesABadSymbol) {
  // Starts like a PNG but breaks off within the 8-byte signature. Only our own prefix of the error
  // is compared, since the rest is libpng's wording.
  const std::vector<uint8_t> garbage = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto bad = NewTrayIconProvider(garbage);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("decode Movra symbol: ")) << bad.error().Text();

  // Both sides wrong, only the height wrong, and a width one pixel too large.
  const std::pair<int, int> sizes[] = {{512, 512}, {1024, 512}, {1025, 1024}};
  for (auto [w, h] : sizes) {
    // A valid PNG, so decoding succeeds and the size alone causes the refusal.
    auto png = EncodePNG(RgbaImage(w, h));
    ASSERT_TRUE(png.has_value());
    auto provider = NewTrayIconProvider(*png);
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().Text(), fmt::format("unexpected Movra symbol size: ({},{})", w, h));
  }
}

TEST(Artwork, SymbolIsAWhiteGlyphInsideTheDisc) {
  const RgbaImage symbol = MustDecode(SymbolImage());
  ASSERT_EQ(symbol.width, 1024);
  ASSERT_EQ(symbol.height, 1024);
  int opaque = 0;
  double farthest = 0;
  for (int y = 0; y < 1024; ++y) {
    for (int x = 0; x < 1024; ++x) {
      const uint8_t* p = symbol.At(x, y);
      // A fully transparent pixel shows no colour, so its colour is not checked.
      if (p[3] == 0) continue;
      ASSERT_EQ(PixelRgb(symbol, x, y), (Rgb{255, 255, 255})) << x << "," << y;
      if (p[3] == 255) ++opaque;
      farthest = std::max(farthest, std::hypot(x + 0.5 - 512, y + 0.5 - 512));
    }
  }
  // More than a tenth of the picture is solid, which rules out an empty or nearly empty symbol.
  EXPECT_GT(opaque, 1024 * 1024 / 10);
  // Clear of the disc's rim (radius 494) with a margin that still shows at 16 pixels.
  EXPECT_LT(farthest, 494 - 64);

  const RgbaImage brand = MustDecode(BrandImage());
  EXPECT_EQ(brand.width, 1024);
  EXPECT_EQ(brand.height, 1024);
}

}  // namespace
}  // namespace movra::resources
