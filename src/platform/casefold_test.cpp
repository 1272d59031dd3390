/*
 * Checks case mapping across several scripts, the pass-through of broken bytes, and the validity
 * and UTF-16 length functions.
 */
#include "platform/casefold.h"

#include <gtest/gtest.h>

namespace movra::platform {
namespace {

TEST(CasefoldTest, MapsUnicodeAndKeepsInvalidBytes) {
  struct Case {
    std::string_view in, upper, lower;
  };
  // The broken-byte row is split into separate literals because a hex escape swallows every hex
  // digit after it, and 'a' is one.
  const Case kCases[] = {
      {"PassThruSupport.04.04", "PASSTHRUSUPPORT.04.04", "passthrusupport.04.04"},
      {"Äpfel é", "ÄPFEL É", "äpfel é"},
      {"Ωμέγα", "ΩΜΈΓΑ", "ωμέγα"},
      {"Привет", "ПРИВЕТ", "привет"},
      {"中文 Vendor", "中文 VENDOR", "中文 vendor"},
      {"\xff"
       "a\xc0",
       "\xff"
       "A\xc0",
       "\xff"
       "a\xc0"},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(UpperCase(c.in), c.upper);
    EXPECT_EQ(LowerCase(c.in), c.lower);
  }
}

TEST(CasefoldTest, Utf16LengthAndValidity) {
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("中文"), 2u);
  EXPECT_EQ(Utf16Length("\xf0\x9f\x9a\x97"), 2u);
  EXPECT_EQ(Utf16Length("\xff\xfe"), 2u);
  EXPECT_TRUE(IsValidUTF8("中文 \xf0\x9f\x9a\x97"));
  // In order: a stray byte, an overlong NUL, a surrogate, a value above U+10FFFF and a sequence
  // cut short.
  for (std::string_view bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8"})
    EXPECT_FALSE(IsValidUTF8(bad)) << bad.size();
}

}  // namespace
}  // namespace movra::platform
