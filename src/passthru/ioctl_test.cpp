#include "passthru/ioctl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "j2534/passthru_api.h"

namespace movra::passthru {
namespace {

TEST(ListLayout, PackedOnlyWhenThePointerAtOffset4IsRightBehindTheHeader) {
  uint8_t bytes[4] = {1, 2, 3, 4};

  SBYTE_ARRAY natural{4, bytes};
  EXPECT_EQ(ListPointer(&natural), bytes);

  // A packed header with its data right behind it.
  alignas(8) uint8_t packed[12 + 4];
  uint32_t n = 4;
  std::memcpy(packed, &n, 4);
  uint8_t* behind = packed + 12;
  std::memcpy(packed + 4, &behind, 8);
  std::memcpy(behind, bytes, 4);
  EXPECT_EQ(ListPointer(packed), behind);

  // A packed header pointing anywhere else is read as the natural layout (offset 8).
  alignas(8) uint8_t other[16] = {};
  std::memcpy(other, &n, 4);
  uint8_t* elsewhere = bytes;
  std::memcpy(other + 4, &elsewhere, 8);
  uint8_t* at8 = bytes + 1;
  std::memcpy(other + 8, &at8, 8);
  EXPECT_EQ(ListPointer(other), at8);
}

}  // namespace
}  // namespace movra::passthru
