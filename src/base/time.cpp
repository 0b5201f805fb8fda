/*
 * Converts between instants (Unix seconds, nanoseconds and a zone offset), civil dates and RFC
 * 3339 text. Formatting goes from the instant through ToCivil and CivilFromDays to padded digits;
 * parsing checks the text field by field and returns through FromCivil and DaysFromCivil. FromUnix
 * is where nanoseconds are brought into 0..999,999,999, and the day arithmetic relies on floor
 * division to hold before 1970 and before year 0.
 */
#include "base/time.h"

#include <cctype>

namespace quibo {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds towards minus infinity where C++ rounds towards zero: -1 / 400 gives -1 here, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Collects the digits from the last to the first, then emits them reversed. v must not be
// negative; a value wider than width is written in full.
void AppendPadded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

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

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return (month == 2 && leap) ? 29 : days[month - 1];
}

}  // namespace

// Nanoseconds may be negative or exceed a second: (0, -1) has remainder -1, which becomes
// 999,999,999 with a carry of -1, thus second -1.
Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos, std::int32_t offset_seconds) {
  // The remainder is taken first: carry * 1e9 overflows for nanos near INT64_MIN.
  std::int64_t rem = nanos % kNanosPerSecond;
  std::int64_t carry = nanos / kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    carry -= 1;
  }
  return Time{seconds + carry, static_cast<std::int32_t>(rem), offset_seconds};
}

Time Time::FromUnixNanos(std::int64_t unix_nanos, std::int32_t offset_seconds) {
  return FromUnix(0, unix_nanos, offset_seconds);
}

Time Time::FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                     std::int32_t nanos, std::int32_t offset_seconds) {
  std::int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                       minute * 60 + second;
  // The civil fields are local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return FromUnix(local - offset_seconds, nanos, offset_seconds);
}

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Years start on 1 March so that the leap day is the last day of a year.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                                         // 0..399
  // March counts as month 0 and February as 11. (153 * m + 2) / 5 gives the days before month m: 0
  // for March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // 0..365
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                 // 0..146096
  // An era is 400 years, always 146,097 days. The last constant moves day 0 to 1970-01-01: that
  // date has era 4 and doe 135,080, and 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + doe - 719'468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = FloorDiv(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                      // 0..146096
  // Takes the leap days out before dividing by 365. On an era's last day, 146,096 - 100 + 4 - 1 =
  // 145,999 gives year 399; without the final term it would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // 0..399
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // 0..365
  const std::int64_t mp = (5 * doy + 2) / 153;                                    // 0..11
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year.
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

CivilTime ToCivil(const Time& t) {
  // A Time filled in by hand may hold nanoseconds out of range; FromUnix normalises them.
  const Time n = Time::FromUnix(t.unix_seconds, t.nanos, t.offset_seconds);
  // Split before adding the offset so that extreme instants cannot overflow.
  std::int64_t days = n.unix_seconds / kSecondsPerDay;
  std::int64_t sod = n.unix_seconds % kSecondsPerDay + n.offset_seconds;
  // The second of the day may be negative or past midnight. Unix second -1 at offset 0 gives days
  // 0 and sod -1; the carry of -1 turns that into 1969-12-31 23:59:59.
  const std::int64_t carry = FloorDiv(sod, kSecondsPerDay);
  days += carry;
  sod -= carry * kSecondsPerDay;

  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = n.nanos;
  return c;
}

Result<std::string> FormatRFC3339Nano(const Time& t) {
  const CivilTime c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) return ErrYearOutOfRange;
  // Minutes truncated towards zero: an offset of -30 s is shown as +00:00.
  std::int32_t zone = t.offset_seconds / 60;
  const bool west = zone < 0;
  if (west) zone = -zone;
  if (t.offset_seconds != 0 && zone / 60 >= 24) return ErrZoneOutOfRange;

  std::string out;
  out.reserve(35);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  if (c.nanos != 0) {
    std::string frac;
    AppendPadded(frac, c.nanos, 9);
    // 120,000,000 ns is padded to "120000000" and cut to "12". The value is not zero, so a digit
    // always remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    out.push_back(west ? '-' : '+');
    AppendPadded(out, zone / 60, 2);
    out.push_back(':');
    AppendPadded(out, zone % 60, 2);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New("parsing time \"" + std::string(s) + "\" as RFC 3339: bad format");
  };
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index. 20 characters is the shortest form, 19
  // for date and time plus "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad();
  }
  // The month is checked first because daysIn indexes its table with it. A leap second, :60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Error::New("parsing time \"" + std::string(s) + "\": value out of range");
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. From the
    // tenth digit on the scale is 0, and the length check below refuses the text.
    std::int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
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
    // "+05:30" gives 19,800 seconds, "-05:30" the negative.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace quibo
