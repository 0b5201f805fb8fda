/*
 * Turns an RFC 3339 text into a Time, or an error that quotes the text. The fixed 19-character
 * date and time part is read by position first, then ranges are checked, then a cursor walks the
 * optional fraction and the zone. The cursor must end exactly at the end of the text, so trailing
 * characters fail.
 */
#include <cctype>

#include "clilog/format.h"
#include "serverapi/codec.h"

namespace quibo::serverapi {
namespace {

// Reads exactly n decimal digits; out is written only on success, and a range past the end of s
// fails instead of being read.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// month indexes the table, so callers must check it is 1 to 12 first. 2000 is a leap year, 1900 is
// not.
int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return (month == 2 && leap) ? 29 : days[month - 1];
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New(clilog::Format("parsing time %q as RFC 3339: bad format", std::string(s)));
  };
  int year, month, day, hour, minute, second;
  // The size test precedes the first direct index; 20 is the shortest valid text, 19 characters
  // plus Z.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Error::New(clilog::Format("parsing time %q: value out of range", std::string(s)));
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // ".5" adds 5 * 100000000 ns. From the tenth digit on scale is 0, so a long fraction cannot
      // overflow nanos before it is rejected below.
      nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return bad();
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -(18000 + 1800) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace quibo::serverapi
