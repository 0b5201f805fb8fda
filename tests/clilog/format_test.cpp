/*
 * Pins down the text the formatter produces, by comparing finished strings with tables of expected
 * ones. The tables cover verbs, flags, widths and durations; further tests cover arguments that do
 * not fit their verb, floats under a locale with a decimal comma, and errors built with Errorf.
 * The float table is run twice, in the default locale and in the comma one, and must give the same
 * text both times.
 */
#include "clilog/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/decimal_comma.h"

namespace quibo::clilog {
namespace {

using namespace std::chrono_literals;

// Gives the Errorf tests an identity to look for with Is, apart from the message text.
inline constexpr ErrorSentinel errTest{"test: sentinel"};

TEST(Sprintf, VerbsMatchGo) {
  Error err = Error::New("dial udp: connection refused");
  std::vector<int> ints{3, 7};
  std::vector<std::uint16_t> seqs{100, 101, 65535};
  std::vector<std::string> words{"a", "b c"};
  struct row {
    std::string got, want;
  };
  // Some rows fix less obvious rules. A zero-padded width includes the sign, so -42 with %05d is
  // -0042. %*d takes its width from the argument before the value. %x on a string writes the hex
  // of its bytes, and a vector applies the verb to each element inside brackets. %v on a double
  // changes to an exponent at 1e6 and below 0.0001.
  const row rows[] = {
      {Format("%d", 42), "42"},
      {Format("%d", -42), "-42"},
      {Format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Format("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%+d % d", 5, 5), "+5  5"},
      {Format("%x %X %#x %02x %08x", 255, 255, 255, 5, 0xbeef), "ff FF 0xff 05 0000beef"},
      {Format("%#x", 0), "0x0"},
      {Format("%08x", std::uint32_t{0xdeadbeef}), "deadbeef"},
      {Format("%02x", std::uint8_t{0xa}), "0a"},
      {Format("%s and %v", "text", std::string("more")), "text and more"},
      {Format("%q", "say \"hi\"\n\t\\"), "\"say \\\"hi\\\"\\n\\t\\\\\""},
      {Format("%q", std::string("\x01\xff") + "\xc3\xa9"), "\"\\x01\\xff\xc3\xa9\""},
      {Format("%v", err), "dial udp: connection refused"},
      {Format("%s|%w", err, err), "dial udp: connection refused|dial udp: connection refused"},
      {Format("%v", ints), "[3 7]"},
      {Format("%v", seqs), "[100 101 65535]"},
      {Format("%d", ints), "[3 7]"},
      {Format("%v", words), "[a b c]"},
      {Format("%v", std::vector<int>{}), "[]"},
      {Format("%v", 500ms), "500ms"},
      {Format("%v", 15s), "15s"},
      {Format("%s", 90s), "1m30s"},
      {Format("%.4f", 0.123456), "0.1235"},
      {Format("%f", 1.5), "1.500000"},
      {Format("%.2f%%", 12.345), "12.35%"},
      {Format("%8.3f|", 3.14159), "   3.142|"},
      {Format("%v", 0.5), "0.5"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 1e6), "1e+06"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%v", -2.5), "-2.5"},
      {Format("%v", 3.0), "3"},
      {Format("%t %v", true, false), "true false"},
      {Format("%c", 65), "A"},
      {Format("%c", 0x00e9), "\xc3\xa9"},
      {Format("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Format("%.2s", "abcdef"), "ab"},
      {Format("%x", "AB"), "4142"},
      {Format("100%%"), "100%"},
      {Format("%*d", 4, 7), "   7"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

// A wrong verb or argument count still returns a string, with the fault spelled out in place, so a
// bad format text cannot stop the program that logs it. What could be formatted stays: "%d %d"
// with 1 keeps the leading 1.
TEST(Sprintf, MismatchesAreVisibleNotFatal) {
  EXPECT_EQ(Format("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Format("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Format("%d", 1, "x"), "1%!(EXTRA string=x)");
  EXPECT_EQ(Format("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Format("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(Format("%z", 1), "%!z(int=1)");
}

// Below a second the largest fitting unit is used with a fraction, so 1234567ns is 1.234567ms.
// From a second up the text is split into h, m and s, and smaller units stay even when zero: 60s
// is 1m0s. 3723.5 seconds is 3600 + 120 + 3.5, hence 1h2m3.5s.
TEST(DurationText, MatchesGoForms) {
  struct row {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {100ms, "100ms"},
      {500ms, "500ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {2h, "2h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-20ms, "-20ms"},
      {-90s, "-1m30s"},
  };
  for (const auto& r : rows) EXPECT_EQ(DurationText(r.d), r.want) << r.d.count();
}

// Every float verb with a precision, as printf writes it in the C locale.
struct floatCase {
  const char* fmt;
  double v;
  const char* want;
};
// 2.25 and 2.5 are exact in binary, so at these precisions they are true ties and go to the even
// digit, 2.2 and 2. -12.345 is stored slightly further from zero than written and becomes -12.35.
const floatCase kFloatCases[] = {
    {"fps=%.4f", 0.2, "fps=0.2000"},
    {"%f", 1.5, "1.500000"},
    {"%.2f", -12.345, "-12.35"},
    {"%+.1f", 2.25, "+2.2"},
    {"% .1f", 2.5, " 2.5"},
    {"%08.3f", -3.14159, "-003.142"},
    {"%.0f", 2.5, "2"},
    {"%#.0f", 3.0, "3."},
    {"%.3f", 1e21, "1000000000000000000000.000"},
    {"%e", 12345.678, "1.234568e+04"},
    {"%.2E", 0.000123, "1.23E-04"},
    {"%.3g", 1234.5, "1.23e+03"},
    {"%.3g", 0.5, "0.5"},
    {"%.3G", 1e-7, "1E-07"},
    {"%#.3g", 0.5, "0.500"},
    {"%#.3g", 123456.0, "1.23e+05"},
    {"%.0e", 5.0, "5e+00"},
    {"%g", 0.25, "0.25"},
    {"%v", 1.75, "1.75"},
    {"%8.2f|", 1.5, "    1.50|"},
    {"%-8.2f|", 1.5, "1.50    |"},
};

TEST(Sprintf, FloatVerbsWriteThePointOfTheCLocale) {
  for (const auto& c : kFloatCases) EXPECT_EQ(Format(c.fmt, c.v), c.want) << c.fmt;
}

TEST(Sprintf, FloatVerbsIgnoreADecimalCommaLocale) {
  QUIBO_DECIMAL_COMMA_LOCALE(locale);
  char printfText[32];
  std::snprintf(printfText, sizeof printfText, "%.4f", 0.2);
  // Proves that the comma locale is really in force; without this the loop below could pass under
  // a locale that writes a point anyway.
  ASSERT_STREQ(printfText, "0,2000") << "the C library writes the locale's comma";
  for (const auto& c : kFloatCases) EXPECT_EQ(Format(c.fmt, c.v), c.want) << c.fmt;
  EXPECT_EQ(Errorf("jitter %.1f ms", 2.5).Message(), "jitter 2.5 ms");
}

TEST(Errorf, WrapKeepsSentinelOfTheWrappedError) {
  Error inner(errTest);
  Error e = Errorf("resolve server: %w", inner);
  EXPECT_EQ(e.Message(), "resolve server: test: sentinel");
  EXPECT_TRUE(e.Is(errTest));

  // Both verbs give the same message, so the text alone cannot tell whether the sentinel was kept;
  // Is can.
  Error plain = Errorf("resolve server: %v", inner);
  EXPECT_EQ(plain.Message(), "resolve server: test: sentinel");
  EXPECT_FALSE(plain.Is(errTest)) << "%v formats the text but does not wrap";

  // Two layers of wrapping, the inner one with another argument before the %w, must still lead
  // back to the sentinel.
  Error twice = Errorf("outer: %w", Errorf("inner %d: %w", 3, inner));
  EXPECT_EQ(twice.Message(), "outer: inner 3: test: sentinel");
  EXPECT_TRUE(twice.Is(errTest));
}

}  // namespace
}  // namespace quibo::clilog
