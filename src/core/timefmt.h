// RFC 3339 time stamps and Unix milliseconds for system_clock time points.
//
// Range: system_clock counts nanoseconds in 64 bits, so only the years 1678 to 2261 are
// representable; parsing refuses anything outside with "out of range". (The "zero time"
// 0001-01-01T00:00:00Z of other systems is therefore not a time_point; callers that meet it must
// treat it as a special value.) All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::core {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": whole seconds (the fraction is truncated), UTC.
std::string FormatRFC3339(SysTime tp);
// The same wall time seen at utc_offset east of UTC: "2006-01-02T23:04:05+08:00" ("Z" for 0).
std::string FormatRFC3339(SysTime tp, std::chrono::seconds utc_offset);

// RFC 3339 with nanoseconds, trailing zeros of the fraction removed (no fraction when it is 0):
// "2006-01-02T15:04:05.1Z".
std::string FormatRFC3339Nano(SysTime tp);
std::string FormatRFC3339Nano(SysTime tp, std::chrono::seconds utc_offset);

// The local time zone's offset east of UTC at tp (from the TZ environment / system zone).
std::chrono::seconds LocalUTCOffset(SysTime tp);
// FormatRFC3339 / FormatRFC3339Nano in the local time zone.
std::string FormatRFC3339Local(SysTime tp);
std::string FormatRFC3339NanoLocal(SysTime tp);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Upper-case "T" and "Z" only; the
// fraction may have any number of digits (beyond nanoseconds it is truncated). Rejects impossible
// dates (month 13, February 30 outside leap years), hours over 23, minutes or seconds over 59
// (no leap seconds), offsets over 23:59, and trailing text; the error quotes the input.
Result<SysTime> ParseRFC3339(std::string_view text);

// Milliseconds since the Unix epoch, rounded towards the past.
int64_t UnixMillis(SysTime tp);
// The time point ms milliseconds after the epoch; values beyond the representable range
// saturate at its ends instead of overflowing.
SysTime FromUnixMillis(int64_t ms);

}  // namespace movra::core
