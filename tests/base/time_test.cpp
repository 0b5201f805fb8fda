/*
 * Checks the RFC 3339 text of a time in both directions, the constructors behind it and the
 * calendar arithmetic they rest on. Fixed rows come first and pin down single rules and both ends
 * of the range. Sweeps over days and random seconds then show that the conversions undo each
 * other. The last test sends thousands of formatted times through Python as JSON, so that the
 * calendar is also compared with one computed elsewhere.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json_writer.h"
#include "support/tools.h"

namespace quibo {
namespace {

// Unix seconds of 2006-01-02T15:04:05Z.
constexpr std::int64_t kRef = 1'136'214'245;
// Unix seconds of 0000-01-01T00:00:00Z and of 9999-12-31T23:59:59Z.
constexpr std::int64_t kYear0 = -62'167'219'200;
constexpr std::int64_t kYear9999End = 253'402'300'799;

struct FormatCase {
  const char* name;
  Time t;
  const char* want;
};

// The date and clock are those of unix seconds plus offset: -3600 with +7200 gives 3600, so
// 01:00:00 on 1970-01-01. The zone shows only whole minutes of the offset: 19,845 s is 5 h 30 min
// 45 s, so the clock reads 05:30:45 but the zone +05:30. An offset of -30 s has no whole minute
// and is written +00:00, since Z stands for an offset of exactly zero.
TEST(FormatRFC3339Nano, WritesFractionZoneAndDate) {
  const FormatCase cases[] = {
      {"epoch", Time{}, "1970-01-01T00:00:00Z"},
      {"no fraction", Time{kRef, 0, 0}, "2006-01-02T15:04:05Z"},
      {"1 digit", Time{kRef, 500'000'000, 0}, "2006-01-02T15:04:05.5Z"},
      {"2 digits", Time{kRef, 120'000'000, 0}, "2006-01-02T15:04:05.12Z"},
      {"3 digits", Time{kRef, 123'000'000, 0}, "2006-01-02T15:04:05.123Z"},
      {"4 digits", Time{kRef, 123'400'000, 0}, "2006-01-02T15:04:05.1234Z"},
      {"5 digits", Time{kRef, 123'450'000, 0}, "2006-01-02T15:04:05.12345Z"},
      {"6 digits", Time{kRef, 123'456'000, 0}, "2006-01-02T15:04:05.123456Z"},
      {"7 digits", Time{kRef, 123'456'700, 0}, "2006-01-02T15:04:05.1234567Z"},
      {"8 digits", Time{kRef, 123'456'780, 0}, "2006-01-02T15:04:05.12345678Z"},
      {"9 digits", Time{kRef, 123'456'789, 0}, "2006-01-02T15:04:05.123456789Z"},
      {"leading zeros kept", Time{kRef, 1, 0}, "2006-01-02T15:04:05.000000001Z"},
      {"inner zeros kept", Time{kRef, 100'000'010, 0}, "2006-01-02T15:04:05.10000001Z"},
      {"east half hour", Time{kRef, 0, 19'800}, "2006-01-02T20:34:05+05:30"},
      {"west", Time{kRef, 250'000'000, -28'800}, "2006-01-02T07:04:05.25-08:00"},
      {"west crosses the date", Time{0, 0, -28'800}, "1969-12-31T16:00:00-08:00"},
      {"east crosses the year", Time{-3600, 0, 7200}, "1970-01-01T01:00:00+02:00"},
      {"offset seconds shift the clock only", Time{0, 0, 19'845}, "1970-01-01T05:30:45+05:30"},
      {"offset under a minute west", Time{0, 0, -30}, "1969-12-31T23:59:30+00:00"},
      {"largest zone", Time{0, 0, 86'340}, "1970-01-01T23:59:00+23:59"},
      {"leap day", Time{1'709'208'000, 0, 0}, "2024-02-29T12:00:00Z"},
      {"leap day of a 400th year", Time{951'782'400, 0, 0}, "2000-02-29T00:00:00Z"},
      {"no leap day in 1900", Time{-2'203'891'201 + 1, 0, 0}, "1900-03-01T00:00:00Z"},
      {"year 0", Time{kYear0, 0, 0}, "0000-01-01T00:00:00Z"},
      {"year 0 leap day", Time{kYear0 + 59 * 86'400, 0, 0}, "0000-02-29T00:00:00Z"},
      {"year 9999", Time{kYear9999End, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {"year 10000 in UTC, 9999 in its offset", Time{kYear9999End + 1, 0, -3600},
       "9999-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = FormatRFC3339Nano(c.t);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The year limit applies to the local date, not the UTC one: kYear0 is valid by itself, but with
// -3600 it falls on the last hour of year -1. In the far past row the plain sum of seconds and
// offset would overflow, so the refusal must not depend on computing it. Zones stop short of a
// full day either way.
TEST(FormatRFC3339Nano, RefusesYearsAndZonesWithoutText) {
  const struct {
    const char* name;
    Time t;
    const ErrorSentinel* want;
  } cases[] = {
      {"year -1", Time{kYear0 - 1, 0, 0}, &ErrYearOutOfRange},
      {"year -1 only in its offset", Time{kYear0, 0, -3600}, &ErrYearOutOfRange},
      {"year 10000", Time{kYear9999End + 1, 0, 0}, &ErrYearOutOfRange},
      {"year 10000 only in its offset", Time{kYear9999End, 0, 3600}, &ErrYearOutOfRange},
      {"far future", Time{INT64_MAX, 999'999'999, 0}, &ErrYearOutOfRange},
      {"far past", Time{INT64_MIN, 0, -86'399}, &ErrYearOutOfRange},
      {"zone of 24 hours", Time{0, 0, 86'400}, &ErrZoneOutOfRange},
      {"zone of -24 hours", Time{0, 0, -86'400}, &ErrZoneOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = FormatRFC3339Nano(c.t);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    // The message must be the sentinel's text exactly, with no added context.
    EXPECT_EQ(got.error().Message(), c.want->text);
  }
}

// Lower-case t and z count as well formed. A zone is required, its colon too, a decimal point
// needs at least one digit after it, hour 24 is refused, and nothing may follow the zone.
TEST(ParseRFC3339, AcceptsOnlyWellFormedTimes) {
  struct row {
    const char* text;
    bool ok;
  };
  const row rows[] = {
      {"2024-02-29T23:59:59Z", true},
      {"2024-02-29t23:59:59z", true},
      {"2024-01-01T00:00:00.123456789-05:30", true},
      {"2024-01-02T03:04:05.123456789-07:30", true},
      {"2023-02-29T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:00:00", false},
      {"2024-01-01 00:00:00Z", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00+0100", false},
      {"2024-01-01T00:00:00Zx", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(ParseRFC3339(r.text).has_value(), r.ok) << r.text;
}

TEST(ParseRFC3339, KeepsFractionAndOffset) {
  EXPECT_EQ(*ParseRFC3339("1970-01-01T01:00:00+01:00"), Time::FromUnix(0, 0, 3600));
  Result<Time> t = ParseRFC3339("2024-01-02T03:04:05.5-07:30");
  ASSERT_TRUE(t);
  // The civil fields are local: 03:04:05 at -07:30 is 10:34:05 UTC.
  EXPECT_EQ(*t, Time::FromCivil(2024, 1, 2, 3, 4, 5, 500'000'000, -(7 * 3600 + 1800)));
}

// Nanos stay within 0 to 999,999,999, so negative input rounds the seconds down: -1 ns becomes
// second -1 plus 999,999,999 ns. A carry may span several seconds: 10 s and 2,000,000,001 ns give
// 12 s and 1 ns. INT64_MIN checks that splitting the lowest input does not overflow.
TEST(Time, ConstructorsCarryNanosIntoSeconds) {
  EXPECT_EQ(Time::FromUnixNanos(-1), (Time{-1, 999'999'999, 0}));
  EXPECT_EQ(Time::FromUnixNanos(1'500'000'000, 3600), (Time{1, 500'000'000, 3600}));
  EXPECT_EQ(Time::FromUnixNanos(-1'000'000'000), (Time{-1, 0, 0}));
  EXPECT_EQ(Time::FromUnix(10, -1), (Time{9, 999'999'999, 0}));
  EXPECT_EQ(Time::FromUnix(10, 2'000'000'001), (Time{12, 1, 0}));
  EXPECT_EQ(Time::FromUnixNanos(INT64_MIN), (Time{-9'223'372'037, 145'224'192, 0}));
  EXPECT_EQ(Time::FromCivil(2006, 1, 2, 15, 4, 5, 7, 0), (Time{kRef, 7, 0}));
  EXPECT_EQ(Time::FromCivil(2006, 1, 2, 20, 34, 5, 0, 19'800), (Time{kRef, 0, 19'800}));
  EXPECT_EQ(Time::FromCivil(0, 1, 1), (Time{kYear0, 0, 0}));
}

TEST(Time, CivilConversionIsConsistentBothWays) {
  // Weekly steps from about year -768 to year 10183, beyond both ends of what the text form can
  // show. This proves only that the two functions are inverses; the comparison with Python covers
  // the calendar itself.
  for (std::int64_t days = -1'000'000; days <= 3'000'000; days += 7) {
    std::int64_t y;
    int m, d;
    CivilFromDays(days, y, m, d);
    ASSERT_EQ(DaysFromCivil(y, m, d), days) << y << "-" << m << "-" << d;
  }
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> secs(-70'000'000'000, 260'000'000'000);
  std::uniform_int_distribution<std::int32_t> offs(-86'399, 86'399);
  for (int i = 0; i < 2000; ++i) {
    // The largest nanos value is 1999 * 499,999 = 999,498,001, which is still below one second and
    // fits 32 bits.
    Time t{secs(rng), static_cast<std::int32_t>(i * 499'999), offs(rng)};
    // ToCivil gives the fields on the offset's own clock, so FromCivil needs the same offset to
    // get back to t.
    CivilTime c = ToCivil(t);
    ASSERT_EQ(Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos,
                              t.offset_seconds),
              t);
  }
}

// Python's datetime computes the same calendar independently.
TEST(Time, CivilDatesAgreeWithPython) {
  QUIBO_REQUIRE_TOOL("python3");
  std::mt19937_64 rng(20240229);
  // Python's datetime starts at year 1 and ends with 9999. One day of margin at each end keeps the
  // local time inside that range for offsets of up to 86,399 s.
  std::uniform_int_distribution<std::int64_t> secs(-62'135'596'800 + 86'400, kYear9999End - 86'400);
  std::uniform_int_distribution<std::int32_t> offs(-86'399, 86'399);
  JsonWriter w;
  w.BeginArray();
  int n = 0;
  auto add = [&](Time t) {
    // One row is [unix, offset, text], the order in which the script unpacks it.
    w.BeginArray().Int(t.unix_seconds).Int(t.offset_seconds).Time(t).EndArray();
    ++n;
  };
  for (int i = 0; i < 3000; ++i) add(Time{secs(rng), 0, offs(rng)});
  // Around month ends, leap days and century years.
  for (std::int64_t y : {2, 4, 100, 1600, 1700, 1900, 2000, 2100, 2400, 9999}) {
    // The day before the first of a month, at 23:59:59: year 2000 and month 3 give 2000-02-29,
    // year 2100 and month 3 give 2100-02-28. The years start at 2 because January of year 1 would
    // step back into year 0, which datetime lacks.
    for (int m = 1; m <= 12; ++m) add(Time{(DaysFromCivil(y, m, 1) - 1) * 86'400 + 86'399, 0, 0});
  }
  w.EndArray();
  Result<std::string> doc = w.Finish();
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();

  // The script adds unix and offset to a naive epoch, which gives the local clock directly. It
  // takes the zone from abs(off) // 60, because // on a negative number would round away from
  // zero: -90 s must become -00:01, not -00:02. It reports every mismatch on stderr before
  // failing.
  const char* script = R"(
import json, sys, datetime
epoch = datetime.datetime(1970, 1, 1)
bad = 0
rows = json.load(sys.stdin)
for unix, off, text in rows:
    local = epoch + datetime.timedelta(seconds=unix + off)
    zone = abs(off) // 60
    sign = '-' if off < 0 and zone else '+'
    want = '%04d-%02d-%02dT%02d:%02d:%02d' % (
        local.year, local.month, local.day, local.hour, local.minute, local.second)
    want += 'Z' if off == 0 else '%s%02d:%02d' % (sign, zone // 60, zone % 60)
    if want != text:
        bad += 1
        print('mismatch', unix, off, text, want, file=sys.stderr)
print(len(rows))
sys.exit(1 if bad else 0)
)";
  testsupport::ToolResult r =
      testsupport::RunTool("python3", {"-c", script}, QByteArray::fromStdString(*doc));
  EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
  // The row count shows that the script read the whole document; an empty array would also exit
  // with 0.
  EXPECT_EQ(r.out.trimmed().toInt(), n);
}

}  // namespace
}  // namespace quibo
