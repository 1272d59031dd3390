#include "core/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "core/encoding.h"
#include "core/secure_zero.h"

namespace movra::core {
namespace {

TEST(RandomTest, TokenIs43CharsOfUnpaddedBase64URLFor32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string token = RandomToken();
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    auto raw = Base64RawURLDecode(token);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(RandomTest, BytesFillLargeAndEmptyBuffers) {
  RandomBytes({});
  std::vector<uint8_t> big(1 << 20, 0);  // more than one getrandom call may return
  RandomBytes(big);
  size_t zeros = 0;
  for (uint8_t b : big) zeros += b == 0;
  // About 4096 zero bytes are expected; an unfilled tail would give far more.
  EXPECT_LT(zeros, 8192u);
}

TEST(RandomTest, IntNStaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(RandomIntN(1), 0u);
  std::array<int, 7> hits{};
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = RandomIntN(hits.size());
    ASSERT_LT(v, hits.size());
    ++hits[v];
  }
  for (int h : hits) EXPECT_GT(h, 150);  // expected ~286 each
  // A bound just above 2^63 rejects almost half of all draws; the loop must still end.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  for (int i = 0; i < 100; ++i) ASSERT_LT(RandomIntN(big), big);
}

TEST(SecureZeroTest, ClearsContents) {
  std::string secret = "correct horse battery staple";
  const char* data = secret.data();
  const size_t size = secret.size();
  SecureZero(secret);
  EXPECT_TRUE(secret.empty());
  for (size_t i = 0; i < size; ++i) EXPECT_EQ(data[i], '\0');  // same buffer, capacity kept

  std::vector<uint8_t> key(32, 0xaa);
  SecureZero(std::span<uint8_t>(key));
  EXPECT_EQ(key, std::vector<uint8_t>(32, 0));
}

}  // namespace
}  // namespace movra::core
