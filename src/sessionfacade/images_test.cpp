// The images the program carries are this build's PassThru library and 32-bit host, byte for
// byte, and the movra program itself holds both.
#include "sessionfacade/images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/files.h"
#include "j2534/winbackend/elf.h"

namespace movra::sessionfacade {
namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  auto bytes = core::ReadFileLimited(path, 1ull << 31);
  EXPECT_TRUE(bytes) << path << ": " << bytes.error().Text();
  if (!bytes) return {};
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

struct ImageCase {
  std::string name;
  std::span<const uint8_t> image;
  std::string built;  // the build's file; empty when this build makes none
  bool is_64;
  uint16_t machine;
  bool shared_library;
};

std::vector<ImageCase> Cases() {
  return {
      {"PassThru library", PassThruLibraryImage(), MOVRA_BUILT_PASSTHRU, true,
       winbackend::kElfMachineX8664, true},
      {"32-bit host", X86HostImage(), MOVRA_BUILT_X86_HOST, false, winbackend::kElfMachine386,
       false},
  };
}

TEST(EmbeddedImages, AreTheBuiltFilesByteForByte) {
  for (const ImageCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (c.built.empty()) {
      // Nothing to carry: the staging and installation report the image as missing.
      EXPECT_TRUE(c.image.empty());
      continue;
    }
    const std::vector<uint8_t> built = ReadAll(c.built);
    ASSERT_FALSE(built.empty());
    ASSERT_EQ(c.image.size(), built.size());
    EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), built.begin()));
    // The kind the machine side demands of each (a wrong target wired in fails here).
    auto info = winbackend::ParseElfBytes(c.image);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->is_64, c.is_64);
    EXPECT_EQ(info->machine, c.machine);
    EXPECT_EQ(info->IsSharedLibrary(), c.shared_library);
  }
}

#ifdef MOVRA_BUILT_PROGRAM
TEST(EmbeddedImages, TheProgramCarriesBoth) {
  const std::string program = MOVRA_BUILT_PROGRAM;
  const std::vector<uint8_t> bytes = ReadAll(program);
  ASSERT_FALSE(bytes.empty());
  for (const ImageCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (c.image.empty()) continue;
    auto at = std::search(bytes.begin(), bytes.end(),
                          std::boyer_moore_horspool_searcher(c.image.begin(), c.image.end()));
    EXPECT_NE(at, bytes.end()) << "the program does not hold the image whole";
  }
}
#endif

}  // namespace
}  // namespace movra::sessionfacade
