/*
 * Converts between system_clock time points, RFC 3339 text and Unix milliseconds. The formatting
 * functions all end in Format, which works on integer counts; the local variants first ask
 * LocalUTCOffset for the offset at that instant. ParseRFC3339 walks the text once with Parser,
 * checks date and clock ranges only after the whole text has matched, and adds up the result in
 * 128 bits so that a value outside the range is refused instead of wrapping.
 */
#include "core/timefmt.h"

#include <fmt/core.h>
#include <time.h>

#include <limits>
#include <type_traits>

#include "core/quote.h"

namespace movra::core {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The arithmetic below counts in nanoseconds, the tick of system_clock in libstdc++.
static_assert(std::is_same_v<SysTime::duration, nanoseconds>);

std::string Format(SysTime tp, seconds utc_offset, bool with_fraction) {
  const auto ns_since_epoch = std::chrono::duration_cast<nanoseconds>(tp.time_since_epoch());
  // Wall time at the offset, as nanoseconds since the epoch; 128 bits because tp may sit at the
  // very end of the range.
  const __int128 wall = static_cast<__int128>(ns_since_epoch.count()) +
                        static_cast<__int128>(utc_offset.count()) * kNanosPerSecond;
  __int128 secs = wall / kNanosPerSecond;
  __int128 frac = wall % kNanosPerSecond;
  // Division truncates towards zero, so times before the epoch need a borrow: -1 ns gives secs 0
  // and frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  __int128 day_count = secs / 86400;
  __int128 sod = secs % 86400;
  // The same borrow for days: secs -1 leaves sod -1, which becomes 86399 on day -1, that is
  // 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    day_count -= 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days{static_cast<int>(day_count)}}};
  const int sod_i = static_cast<int>(sod);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int{ymd.year()},
                                unsigned{ymd.month()}, unsigned{ymd.day()}, sod_i / 3600,
                                sod_i / 60 % 60, sod_i % 60);
  // A frac of 120000000 prints as ".120000000" and is stripped to ".12". The test for zero
  // guarantees a nonzero digit that stops the stripping, so the point never stands alone.
  if (with_fraction && frac != 0) {
    std::string digits = fmt::format(".{:09d}", static_cast<int64_t>(frac));
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const int64_t off = utc_offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the divisions must see a positive value: -5400 becomes
    // "-01:30".
    const int64_t abs_off = off < 0 ? -off : off;
    // RFC 3339 has no seconds in offsets; they are dropped, as other formatters do.
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', abs_off / 3600, abs_off / 60 % 60);
  }
  return out;
}

// A cursor over the text. Digits and Char move pos_ only when they succeed, so an optional part
// can be tried without backing up. Only a view is held, so the characters must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Takes exactly count digits, with no sign or space allowed. On failure value may hold a partial
  // number and must not be used.
  bool Digits(int count, int& value) {
    if (pos_ + count > text_.size()) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  bool Char(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  bool PeekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Returns '\0' at the end of the text; ParseRFC3339 relies on this to reject a missing zone as
  // bad syntax.
  char Next() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

Error ParseError(std::string_view text, std::string_view why) {
  return Error::New(fmt::format("parsing time {}: {}", Quote(text), why));
}

// Century years are leap only when divisible by 400: 2000 is, 1900 and 2100 are not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, because it indexes the table.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string FormatRFC3339(SysTime tp) { return Format(tp, seconds{0}, false); }
std::string FormatRFC3339(SysTime tp, seconds utc_offset) { return Format(tp, utc_offset, false); }
std::string FormatRFC3339Nano(SysTime tp) { return Format(tp, seconds{0}, true); }
std::string FormatRFC3339Nano(SysTime tp, seconds utc_offset) {
  return Format(tp, utc_offset, true);
}

seconds LocalUTCOffset(SysTime tp) {
  // Rounds down rather than towards zero, so an instant just before the epoch belongs to second
  // -1.
  const time_t t = static_cast<time_t>(std::chrono::floor<seconds>(tp.time_since_epoch()).count());
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return seconds{0};
  return seconds{local.tm_gmtoff};
}

std::string FormatRFC3339Local(SysTime tp) { return Format(tp, LocalUTCOffset(tp), false); }
std::string FormatRFC3339NanoLocal(SysTime tp) { return Format(tp, LocalUTCOffset(tp), true); }

Result<SysTime> ParseRFC3339(std::string_view text) {
  constexpr std::string_view kSyntax =
      "invalid syntax (want YYYY-MM-DDTHH:MM:SS[.fraction] and Z or +hh:mm or -hh:mm)";
  Parser p(text);
  int year, month, day, hour, minute, second;
  if (!p.Digits(4, year) || !p.Char('-') || !p.Digits(2, month) || !p.Char('-') ||
      !p.Digits(2, day) || !p.Char('T') || !p.Digits(2, hour) || !p.Char(':') ||
      !p.Digits(2, minute) || !p.Char(':') || !p.Digits(2, second))
    return Fail(ParseError(text, kSyntax));
  int64_t frac_ns = 0;
  if (p.Char('.')) {
    if (!p.PeekDigit()) return Fail(ParseError(text, kSyntax));
    // The first digit is worth 100000000 ns and each further one a tenth of that: ".12" adds
    // 100000000 and 20000000.
    int64_t scale = kNanosPerSecond / 10;
    while (p.PeekDigit()) {
      int64_t d = p.Next() - '0';
      frac_ns += d * scale;  // digits beyond nanoseconds have scale 0 and are dropped
      scale /= 10;
    }
  }
  int64_t offset_s = 0;
  char zone = p.Next();
  if (zone == '+' || zone == '-') {
    int off_h, off_m;
    if (!p.Digits(2, off_h) || !p.Char(':') || !p.Digits(2, off_m))
      return Fail(ParseError(text, kSyntax));
    if (off_h > 23 || off_m > 59) return Fail(ParseError(text, "time zone offset out of range"));
    // The offset is what local time is ahead of UTC, so it is subtracted below: 23:04:05+08:00
    // less 28800 seconds is 15:04:05Z.
    offset_s = (int64_t{off_h} * 3600 + off_m * 60) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z') {
    return Fail(ParseError(text, kSyntax));
  }
  if (!p.AtEnd()) return Fail(ParseError(text, "extra text after the time zone"));

  // The month check has to come first, since DaysIn uses the month as an index.
  if (month < 1 || month > 12) return Fail(ParseError(text, "month out of range"));
  if (day < 1 || day > DaysIn(year, month)) return Fail(ParseError(text, "day out of range"));
  if (hour > 23) return Fail(ParseError(text, "hour out of range"));
  if (minute > 59) return Fail(ParseError(text, "minute out of range"));
  if (second > 59) return Fail(ParseError(text, "second out of range"));

  const std::chrono::sys_days date =
      std::chrono::year{year} / std::chrono::month(month) / std::chrono::day(day);
  const __int128 secs = static_cast<__int128>(date.time_since_epoch().count()) * 86400 +
                        hour * 3600 + minute * 60 + second - offset_s;
  const __int128 ns = secs * kNanosPerSecond + frac_ns;
  // Compared while still 128 bits wide; year 9999 is about 2.5e20 ns, far more than the 9.2e18
  // that int64_t holds.
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min())
    return Fail(ParseError(text, "time out of range"));
  return SysTime(nanoseconds(static_cast<int64_t>(ns)));
}

int64_t UnixMillis(SysTime tp) {
  // floor sends -1 ns to -1 ms, where a duration_cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

SysTime FromUnixMillis(int64_t ms) {
  constexpr int64_t kNanosPerMilli = 1'000'000;
  // The limit is 9223372036854 ms, which still multiplies without overflow; one more saturates.
  // The lower limit mirrors it.
  if (ms > std::numeric_limits<int64_t>::max() / kNanosPerMilli) return SysTime::max();
  if (ms < std::numeric_limits<int64_t>::min() / kNanosPerMilli) return SysTime::min();
  return SysTime(nanoseconds(ms * kNanosPerMilli));
}

}  // namespace movra::core
