/*
 * Runs the shared case tables under GoogleTest, plus a UTF-8 table of its own. The Check functions
 * return failure texts, so expecting an empty list makes a failing case print its reasons, and the
 * trace adds the case's name. Expectations do not stop a loop, so the remaining cases still run.
 */
#include "j2534/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "j2534/wire_cases.h"

namespace movra::j2534 {
namespace {

using ::testing::IsEmpty;

TEST(WireTest, Requests) {
  for (const auto& c : cases::RequestCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cases::CheckRequestCase(c), IsEmpty());
  }
}

TEST(WireTest, Responses) {
  for (const auto& c : cases::ResponseCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cases::CheckResponseCase(c), IsEmpty());
  }
}

TEST(WireTest, Payloads) {
  for (const auto& c : cases::PayloadCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cases::CheckPayloadCase(c), IsEmpty());
  }
}

TEST(WireTest, Frames) {
  for (const auto& c : cases::FrameCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cases::CheckFrameCase(c), IsEmpty());
  }
}

TEST(WireTest, LayoutAndStreams) { EXPECT_THAT(cases::CheckLayoutAndStreams(), IsEmpty()); }

TEST(WireTest, RandomRoundTrips) {
  // Same seed and count as the 32-bit harness, so both builds go through the same pseudo-random
  // sequence.
  EXPECT_THAT(cases::CheckRandomRoundTrips(20240501, 300), IsEmpty());
}

TEST(WireTest, Utf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Many rows sit on either side of a limit. "\xed\x9f\xbf" decodes to 0xD000 + 0x7C0 + 0x3F =
  // U+D7FF and passes; the next value, "\xed\xa0\x80", is the surrogate U+D800 and fails. The NUL
  // row needs its explicit length, as a plain literal would end at the NUL and repeat the empty
  // case.
  const Case kCases[] = {
      {"", true},
      {"plain", true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xee\x80\x80", true},       // U+E000
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xed\xa0\x80", false},      // U+D800
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc2", false},      // cut
      {"\xe4\xb8", false},  // cut
      {"\xc2\x41", false},  // bad continuation
      {"a\x80", false},     // stray continuation
      {std::string_view("\0", 1), true},
  };
  for (const Case& c : kCases) {
    // PrintToString escapes bytes that are not printable, keeping the trace readable for malformed
    // text.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ValidUTF8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace movra::j2534
