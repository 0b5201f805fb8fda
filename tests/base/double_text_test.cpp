/*
 * Checks that doubles become the shortest text that reads back as the same value, written without
 * an exponent, and that sign, digits and exponent can be had apart.
 */
#include "base/double_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace quibo {
namespace {

TEST(DoubleText, PlainShortestWithoutExponent) {
  struct Case {
    double v;
    const char* want;
  };
  // Negative zero keeps its sign, and 0.1 + 0.2 needs 17 digits because it is not the double
  // nearest to 0.3.
  const Case cases[] = {
      {21.5, "21.5"},          {1013.2, "1013.2"},   {87, "87"},
      {0.85, "0.85"},          {0, "0"},             {-0.0, "-0"},
      {-12.25, "-12.25"},      {1e-7, "0.0000001"},  {1.5e21, "1500000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},             {123456789, "123456789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainDouble(c.v), c.want) << c.v;
}

TEST(DoubleText, PlainTextReadsBackAsTheSameDouble) {
  for (double v : {3.141592653589793, 1.0 / 3, 2.5e-300, 9.87654321e200, -6.02214076e23}) {
    const std::string text = PlainDouble(v);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // Read back as JSON readers do, whatever the locale (std::stod would follow a decimal comma).
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
    EXPECT_EQ(back, v) << text;
  }
}

TEST(DoubleText, DigitsAndExponent) {
  // 1013.2 is 1.0132 times ten to the third, so the exponent counts from a point after the first
  // digit. The sign stands in negative alone; scientific leaves it out.
  const ShortestDecimal d = ShortestDigits(-1013.2);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.digits, "10132");
  EXPECT_EQ(d.exponent, 3);
  EXPECT_EQ(d.scientific, "1.0132e+03");
}

}  // namespace
}  // namespace quibo
