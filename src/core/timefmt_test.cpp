/*
 * Checks formatting, parsing, the local zone and the millisecond conversions, largely through
 * tables that a loop runs case by case. The format table also exercises the parser, since its
 * nanosecond texts are read back and must give the same instant. Edge cases sit around the epoch,
 * where rounding direction matters, and at both ends of the 64-bit nanosecond range. LocalZone
 * changes the TZ variable of the whole process and puts it back at its end.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <optional>

namespace movra::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2006-01-02T15:04:05Z
const SysTime kRef = SysTime(seconds(1136214245));

TEST(TimeFormatTest, Formats) {
  struct Case {
    SysTime tp;
    seconds offset;
    std::string_view seconds_form;
    std::string_view nano_form;
  };
  // The two extreme rows show the split into seconds and fraction. The maximum count,
  // 9223372036854775807, is 9223372036 s and 854775807 ns. The minimum leaves a remainder of
  // -854775808, which borrows a second and becomes 145224192.
  const Case cases[] = {
      {SysTime{}, 0s, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {kRef, 0s, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {kRef + 123456789ns, 0s, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {kRef + 100ms, 0s, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.1Z"},
      {kRef + 1us, 0s, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000001Z"},
      {kRef + 120ms, hours(8), "2006-01-02T23:04:05+08:00", "2006-01-02T23:04:05.12+08:00"},
      {kRef, -hours(7), "2006-01-02T08:04:05-07:00", "2006-01-02T08:04:05-07:00"},
      {kRef, hours(5) + minutes(30), "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05+05:30"},
      {kRef, hours(9), "2006-01-03T00:04:05+09:00", "2006-01-03T00:04:05+09:00"},
      // Before the epoch the fraction still counts forwards from the whole second below.
      {SysTime{} - 1ns, 0s, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {SysTime::max(), 0s, "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
      {SysTime::min(), 0s, "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.tp, c.offset), c.seconds_form);
    EXPECT_EQ(FormatRFC3339Nano(c.tp, c.offset), c.nano_form);
    // Only the nanosecond form can be read back to the same instant; the other form has lost its
    // fraction.
    auto back = ParseRFC3339(c.nano_form);
    // ASSERT leaves the test here, so a failed parse is never dereferenced below.
    ASSERT_TRUE(back.has_value()) << c.nano_form << ": " << back.error().Text();
    EXPECT_EQ(*back, c.tp) << c.nano_form;
  }
  EXPECT_EQ(FormatRFC3339(kRef), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(kRef + 5ms), "2006-01-02T15:04:05.005Z");
}

TEST(TimeFormatTest, ParsesAccepted) {
  struct Case {
    std::string_view in;
    SysTime want;
  };
  // Several rows name kRef in different ways: with an offset of either sign, with a zero fraction,
  // and with zero offsets of both signs. The leap day rows cover a year divisible by 400 and an
  // ordinary leap year.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef},
      {"2006-01-02T15:04:05.5Z", kRef + 500ms},
      {"2006-01-02T23:04:05+08:00", kRef},
      {"2006-01-02T08:04:05.000-07:00", kRef},
      {"2006-01-02T15:04:05.1234567891234Z", kRef + 123456789ns},  // beyond ns: truncated
      {"2006-01-02T15:04:05+00:00", kRef},
      {"2006-01-02T15:04:05-00:00", kRef},
      {"2000-02-29T00:00:00Z", SysTime(seconds(951782400))},
      {"2024-02-29T12:00:00Z", SysTime(seconds(1709208000))},
      {"1969-12-31T23:59:59.999999999Z", SysTime{} - 1ns},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TimeFormatTest, ParseRejects) {
  struct Case {
    std::string_view in;
    std::string_view why;  // the end of the error text
  };
  // Each row breaks one rule, so the message shows which check refused it. The rows for 1677 and
  // 2262 lie a single nanosecond beyond the two ends that the format table accepts.
  const Case cases[] = {
      {"", "invalid syntax"},
      {"2006-01-02", "invalid syntax"},
      {"2006-01-02T15:04:05", "invalid syntax"},
      {"2006-01-02 15:04:05Z", "invalid syntax"},
      {"2006-01-02t15:04:05Z", "invalid syntax"},
      {"2006-01-02T15:04:05z", "invalid syntax"},
      {"2006-1-02T15:04:05Z", "invalid syntax"},
      {"2006-01-02T15:04:5Z", "invalid syntax"},
      {"2006-01-02T15:04:05.Z", "invalid syntax"},
      {"2006-01-02T15:04:05+0800", "invalid syntax"},
      {"2006-01-02T15:04:05+08", "invalid syntax"},
      {"+2006-01-02T15:04:05Z", "invalid syntax"},
      {"2006-01-02T15:04:05ZZ", "extra text after the time zone"},
      {"2006-01-02T15:04:05+08:00 ", "extra text after the time zone"},
      {"2006-00-02T15:04:05Z", "month out of range"},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2006-01-00T15:04:05Z", "day out of range"},
      {"2006-01-32T15:04:05Z", "day out of range"},
      {"2006-04-31T15:04:05Z", "day out of range"},
      {"2023-02-29T15:04:05Z", "day out of range"},
      {"1900-02-29T15:04:05Z", "day out of range"},
      {"2100-02-29T15:04:05Z", "day out of range"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2006-12-31T23:59:60Z", "second out of range"},
      {"2006-01-02T15:04:05+24:00", "time zone offset out of range"},
      {"2006-01-02T15:04:05+08:60", "time zone offset out of range"},
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"1677-09-21T00:12:43.145224191Z", "time out of range"},
      {"2262-04-11T23:47:16.854775808Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    // Searches for a substring, because the syntax message continues after "invalid syntax" with
    // the expected form.
    EXPECT_TRUE(got.error().Text().find(c.why) != std::string::npos)
        << c.in << " -> " << got.error().Text();
  }
  EXPECT_EQ(ParseRFC3339("2006-13-02T15:04:05Z").error().Text(),
            "parsing time \"2006-13-02T15:04:05Z\": month out of range");
  // The unprintable byte must appear escaped. The 21 characters compared stop just before the
  // reason.
  EXPECT_EQ(ParseRFC3339("\x01").error().Text().substr(0, 21), "parsing time \"\\x01\": ");
}

TEST(TimeFormatTest, LocalZone) {
  const char* old = getenv("TZ");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "XST-8", 1);  // POSIX form: eight hours east of UTC
  // localtime_r is not required to look at TZ again by itself, so each change of the variable is
  // followed by tzset.
  tzset();
  EXPECT_EQ(LocalUTCOffset(kRef), hours(8));
  EXPECT_EQ(FormatRFC3339Local(kRef), "2006-01-02T23:04:05+08:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(kRef + 1ms), "2006-01-02T23:04:05.001+08:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  // An offset of zero prints as "Z" even when it comes from the local zone.
  EXPECT_EQ(FormatRFC3339Local(kRef), "2006-01-02T15:04:05Z");
  // An unset TZ differs from an empty one, so the two cases are restored differently.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeFormatTest, UnixMillis) {
  EXPECT_EQ(UnixMillis(SysTime{}), 0);
  // 1500.999 ms rounds down to 1500.
  EXPECT_EQ(UnixMillis(SysTime{} + 1500ms + 999us), 1500);
  EXPECT_EQ(UnixMillis(SysTime{} - 1ns), -1);  // towards the past
  EXPECT_EQ(FormatRFC3339Nano(FromUnixMillis(1700000000123)), "2023-11-14T22:13:20.123Z");
  // Whole milliseconds survive the round trip on both sides of the epoch. The largest magnitude
  // here, 9000000000000, is still inside the limit of 9223372036854 where saturation begins.
  for (int64_t ms :
       {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1700000000123}, int64_t{-9'000'000'000'000}}) {
    EXPECT_EQ(UnixMillis(FromUnixMillis(ms)), ms);
  }
  EXPECT_EQ(FromUnixMillis(std::numeric_limits<int64_t>::max()), SysTime::max());
  EXPECT_EQ(FromUnixMillis(std::numeric_limits<int64_t>::min()), SysTime::min());
  // This value fits in int64_t as milliseconds but would overflow once multiplied by 1000000, so
  // it must saturate.
  EXPECT_EQ(FromUnixMillis(9'300'000'000'000'000), SysTime::max());
}

}  // namespace
}  // namespace movra::core
