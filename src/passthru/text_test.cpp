/*
 * Checks how texts are shortened for the API's 80-byte buffers and for log lines, and that the
 * error text belongs to one thread. The expected lengths follow from cutting at whole characters,
 * so they often fall a little below the byte limit.
 */
#include "passthru/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "passthru/texts.h"

namespace movra::passthru {
namespace {

// Both limits are exercised: ASCII reaches 79 units and 79 bytes together, while for longer
// characters the byte limit decides. Twenty 4-byte characters would need 80 bytes, although they
// are only 40 units.
TEST(RemoteText, ShortensToWholeCharactersWithin79Bytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string(79, 'a'), std::string(79, 'a')},
      {std::string(100, 'a'), std::string(79, 'a')},
      // 3-byte characters: 26 fit (78 bytes), the 27th would pass 79.
      {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xE9\x80\x9A";  // 通
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 26; ++i) s += "\xE9\x80\x9A";
         return s;
       }()},
      // 78 ASCII bytes and a 2-byte character: the character is dropped whole.
      {std::string(78, 'a') + "\xC3\xA9", std::string(78, 'a')},
      // Four-byte characters count two UTF-16 units and four bytes: 19 fit (76 bytes).
      {[] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 19; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }()},
      {"bad \xFF text", kErrRemoteText},
      {std::string("nul\0tail", 8), "nul"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertRemoteText(c.in), c.want) << c.in;
    // Exactly 79 bytes and the NUL, so both overloads must give the same text.
    char buf[80];
    ConvertRemoteText(c.in, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), c.want);
  }
}

TEST(LogText, ReplacesLineBreaksAndCutsAtCharacters) {
  // CR and LF are replaced one by one, so a CR LF pair leaves two spaces.
  EXPECT_EQ(LogText("a\r\nb\nc"), "a  b c");
  EXPECT_EQ(LogText(std::string(300, 'x')).size(), 239u);
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\xE9\x80\x9A";
  // The 80th character would end at byte 240, one past the default limit of 239.
  EXPECT_EQ(LogText(cjk).size(), 237u);  // 79 whole characters
}

TEST(ThreadError, IsPerThreadAndEmptyOnAFreshThread) {
  SetThreadError("first");
  std::string other = "unset";
  // Joined before `other` is read, so the thread has finished writing it.
  std::thread([&] { other = ThreadError(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(ThreadError(), "first");
  SetThreadError(std::string(120, 'e'));
  EXPECT_EQ(std::string(ThreadError()), std::string(79, 'e'));
  // Empty text clears an earlier error instead of leaving it in place.
  SetThreadError("");
  EXPECT_STREQ(ThreadError(), "");
}

}  // namespace
}  // namespace movra::passthru
