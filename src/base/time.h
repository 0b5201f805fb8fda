#pragma once

// Instants with a zone offset, and their RFC 3339 text.
//
// Civil dates are computed here (proleptic Gregorian calendar) rather than through the C library,
// so the result does not depend on the platform or on the process's time zone.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quibo {

// The text form has exactly four year digits.
inline constexpr ErrorSentinel ErrYearOutOfRange{"Time.MarshalJSON: year outside of range [0,9999]"};
// The text form has two hour digits in the offset.
inline constexpr ErrorSentinel ErrZoneOutOfRange{
    "Time.MarshalJSON: timezone hour outside of range [0,23]"};

// An instant and the zone offset it is shown in. Two Times are equal only when all three fields
// are; the same instant in another offset is a different value.
struct Time {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;           // 0..999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC

  // nanos may be out of range or negative; it is carried into the seconds.
  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0, std::int32_t offset_seconds = 0);
  static Time FromUnixNanos(std::int64_t unix_nanos, std::int32_t offset_seconds = 0);
  // The instant whose wall-clock reading in the given offset is this date and time.
  static Time FromCivil(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, std::int32_t nanos = 0, std::int32_t offset_seconds = 0);

  // The same instant shown in another offset.
  Time In(std::int32_t offset) const { return Time{unix_seconds, nanos, offset}; }
  Time UTC() const { return In(0); }

  friend bool operator==(const Time&, const Time&) = default;
};

// A wall-clock reading.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The wall-clock reading of t in t's own offset.
CivilTime ToCivil(const Time& t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);

// "2006-01-02T15:04:05.999999999Z07:00": the fraction with trailing zeros dropped (no dot when
// it is zero), "Z" for offset 0, else +hh:mm or -hh:mm (seconds of the offset are not shown).
// Fails with ErrYearOutOfRange for a year outside 0..9999 in t's offset, and with
// ErrZoneOutOfRange for an offset of 24 hours or more.
Result<std::string> FormatRFC3339Nano(const Time& t);

// Reads an RFC 3339 time ("2024-05-01T10:00:00Z", "...T10:00:00.5+02:00"; "t" and "z" may be
// lower case, the fraction has 1 to 9 digits after "." or ","), keeping its offset.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace quibo
