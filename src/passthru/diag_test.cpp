#include "passthru/diag.h"

#include <gtest/gtest.h>

#include <string>

namespace movra::passthru {
namespace {

std::tm Sample() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return t;
}

TEST(LogLine, ExactForms) {
  EXPECT_EQ(FormatLogLine(Sample(), 42, 1234, 5678, "PassThruOpen", 0, "ignored"),
            "2026-12-05 07:08:09.042 pid=1234 tid=5678 PassThruOpen status=0x00000000\r\n");
  EXPECT_EQ(FormatLogLine(Sample(), 7, 1, 2, "PassThruReadMsgs", 0x10, "empty"),
            "2026-12-05 07:08:09.007 pid=1 tid=2 PassThruReadMsgs status=0x00000010 "
            "error=empty\r\n");
}

TEST(LogLine, LinesOf384BytesOrMoreAreDropped) {
  // The fixed part of this line is 76 bytes with its CR LF.
  std::string fixed = FormatLogLine(Sample(), 0, 1, 2, "PassThruIoctl", 7, "");
  ASSERT_EQ(fixed.size(), 76u);
  EXPECT_EQ(FormatLogLine(Sample(), 0, 1, 2, "PassThruIoctl", 7, std::string(307, 'x')).size(),
            383u);
  EXPECT_EQ(FormatLogLine(Sample(), 0, 1, 2, "PassThruIoctl", 7, std::string(308, 'x')), "");
}

TEST(TraceLine, ExactFormAndLimit) {
  EXPECT_EQ(FormatTraceLine(Sample(), 999, 77, "PassThruIoctl return status=0x0"),
            "2026-12-05 07:08:09.999 tid=77 PassThruIoctl return status=0x0\r\n");
  // 33 bytes of prefix and CR LF: a 351-byte message makes 384 bytes, 352 would pass it.
  EXPECT_EQ(FormatTraceLine(Sample(), 0, 77, std::string(351, 'm')).size(), 384u);
  EXPECT_EQ(FormatTraceLine(Sample(), 0, 77, std::string(352, 'm')), "");
}

}  // namespace
}  // namespace movra::passthru
