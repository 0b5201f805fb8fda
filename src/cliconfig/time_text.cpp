/*
 * Reads an RFC 3339 timestamp by position: 19 fixed characters of date and time, an optional
 * fraction, then a required Z or numeric offset with nothing after it. The fields are checked for
 * digits first and for range second, and only then handed to FromCivil.
 */
#include <cctype>

#include "cliconfig/internal.h"

namespace quibo::cliconfig::detail {
namespace {

// Accepts digits alone, no sign or space; out may hold a partial number when this returns false.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The month must be 1 to 12, as it indexes the table. 1900 gives February 28 days, 2000 gives it
// 29.
int DaysIn(std::int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<quibo::Time> ParseRFC3339(std::string_view s) {
  const Error bad = Error::New("parsing time \"" + std::string(s) + "\": not RFC 3339");
  int year, month, day, hour, minute, second;
  // The length test must precede s[4]: 20 is the shortest valid text, 19 characters and a Z, which
  // also makes s[19] readable below.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad;
  }
  // The month is tested before DaysIn is called with it. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad;
  }
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits after the ninth are dropped, not rounded. A shorter fraction is scaled up below:
      // ".5" gives 5, then eight multiplications give 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad;
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    // The offset in seconds, negative for west: "-05:30" gives -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad;
  }
  if (i != s.size()) return bad;
  return quibo::Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace quibo::cliconfig::detail
