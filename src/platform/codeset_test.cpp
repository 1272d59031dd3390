#include "platform/codeset.h"

#include <vector>

#include <gtest/gtest.h>

namespace movra::platform {
namespace {

TEST(CodeSetTest, SanitizeReplacesEachMaximalInvalidPart) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // valid CJK stays
      {"a\xff"
       "b",
       "a" + r + "b"},  // a byte that never occurs
      {"\xc3", r},      // cut after the lead byte
      {"\xe4\xb8", r},  // one maximal part, one U+FFFD
      {"\xe4\xb8"
       "A",
       r + "A"},                                         // the byte that broke it survives
      {"\xc0\xaf", r + r},                               // overlong form: two bad bytes
      {"\xed\xa0\x80", r + r + r},                       // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},               // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // four bytes, valid
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUTF8(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(Utf8CodeSet().ToUTF8(c.in), c.want);
  }
}

TEST(CodeSetTest, Latin1DecodesEveryByteAndEncodesWhatItHas) {
  EXPECT_EQ(Latin1CodeSet().ToUTF8("Caf\xe9 \xff\x80"), "Caf\xc3\xa9 \xc3\xbf\xc2\x80");
  const struct {
    std::string in, bytes;
    bool lossless;
  } cases[] = {
      {"Caf\xc3\xa9", "Caf\xe9", true},
      {"\xc3\xbf", "\xff", true},
      {"\xe4\xb8\xad", "?", false},  // U+4E2D has no Latin-1 form
      {"a\xff", "a?", false},        // invalid input
      {"", "", true},
  };
  for (const auto& c : cases) {
    EncodedText got = Latin1CodeSet().FromUTF8(c.in);
    EXPECT_EQ(got.bytes, c.bytes) << testing::PrintToString(c.in);
    EXPECT_EQ(got.lossless, c.lossless) << testing::PrintToString(c.in);
  }
  EncodedText utf8 = Utf8CodeSet().FromUTF8("ok \xe4\xb8\xad \xff");
  EXPECT_EQ(utf8.bytes, "ok \xe4\xb8\xad ?");
  EXPECT_FALSE(utf8.lossless);
}

TEST(CodeSetTest, BufferTextStopsAtNulAndKeepsValidUTF8) {
  const auto buffer = [](std::string_view s) {
    std::vector<uint8_t> b(80, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
  };
  EXPECT_EQ(TextFromBuffer(buffer("driver failed"), Latin1CodeSet()), "driver failed");
  // Valid UTF-8 is taken as is, even when the code set would read it otherwise.
  EXPECT_EQ(TextFromBuffer(buffer("\xc3\xa9"), Latin1CodeSet()), "\xc3\xa9");
  EXPECT_EQ(TextFromBuffer(buffer("d\xe9j\xe0"), Latin1CodeSet()), "d\xc3\xa9j\xc3\xa0");
  EXPECT_EQ(TextFromBuffer(buffer("d\xe9j\xe0"), SystemCodeSet()), "d\xef\xbf\xbdj\xef\xbf\xbd");
  EXPECT_EQ(TextFromBuffer(buffer(""), SystemCodeSet()), "");
  std::vector<uint8_t> full(80, 'x');  // no NUL at all
  EXPECT_EQ(TextFromBuffer(full, SystemCodeSet()), std::string(80, 'x'));
}

TEST(CodeSetTest, FindsCodeSetsByName) {
  EXPECT_EQ(CodeSetByName("utf-8"), &Utf8CodeSet());
  EXPECT_EQ(CodeSetByName("UTF8"), &Utf8CodeSet());
  EXPECT_EQ(CodeSetByName("Latin1"), &Latin1CodeSet());
  EXPECT_EQ(CodeSetByName("iso-8859-1"), &Latin1CodeSet());
  EXPECT_EQ(CodeSetByName("cp936"), nullptr);
  EXPECT_EQ(SystemCodeSet().Name(), "UTF-8");
}

}  // namespace
}  // namespace movra::platform
