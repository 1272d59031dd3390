#include "core/quote.h"

#include <gtest/gtest.h>

namespace movra::core {
namespace {

// Reference outputs of the %q quoting that the system's error texts use, byte for byte.
TEST(QuoteTest, MatchesReferenceOutputs) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"'", R"("'")"},
      {"a\tb\"c\\d\n", R"("a\tb\"c\\d\n")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: every offending byte on its own.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // truncated
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80"
       "a",
       R"("\x80a")"},  // stray continuation byte
      // Printable non-ASCII stays as it is.
      {"\u263a", "\"\u263a\""},
      {"请等待当前连接停止。", "\"请等待当前连接停止。\""},
      {"e\u0301", "\"e\u0301\""},            // combining mark
      {"\U0001F600", "\"\U0001F600\""},      // emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is a symbol
      // Non-printable runes.
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u0085", R"("\u0085")"},  // C1 control
      {"\u200b", R"("\u200b")"},  // format character
      {"\u2028", R"("\u2028")"},  // line separator
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\ufffe", R"("\ufffe")"},  // noncharacter
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, IsPrintRuneEdges) {
  EXPECT_TRUE(IsPrintRune(U' '));
  EXPECT_TRUE(IsPrintRune(U'~'));
  EXPECT_TRUE(IsPrintRune(U'中'));
  EXPECT_FALSE(IsPrintRune(0));
  EXPECT_FALSE(IsPrintRune(0x7f));
  EXPECT_FALSE(IsPrintRune(0xa0));
  EXPECT_FALSE(IsPrintRune(0xd800));
  EXPECT_FALSE(IsPrintRune(0x10ffff));
  EXPECT_FALSE(IsPrintRune(0x110000));
}

}  // namespace
}  // namespace movra::core
