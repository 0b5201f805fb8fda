/*
 * Pins down the range of the degree normaliser: finite input lands in [0, 360), and anything else
 * becomes NaN. Most of the cases sit where floating-point rounding could break the upper bound.
 */
#include "mavlink/angle.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace quibo::mavlink {
namespace {

TEST(NormalizeDeg, WrapsIntoZeroTo360) {
  const struct {
    double in, want;
  } cases[] = {
      {0, 0},        {-10, 350},   {720, 0},      {370, 10},        {-360, 0},
      {359.5, 359.5}, {-370, 350}, {1e6, 280},    {-0.25, 359.75},
      {-1e-20, 0},   // the remainder is negative but adding 360 rounds to exactly 360
      {-1e-13, 360 - 1e-13},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(NormalizeDeg(c.in), c.want) << c.in;
}

TEST(NormalizeDeg, StaysBelow360ForTinyNegativeAngles) {
  // Doubles just below 360 are about 5.7e-14 apart, so adding 360 to a smaller negative angle can
  // round up to 360 itself.
  for (double a = -1e-12; a < -1e-300; a /= 7) {
    const double r = NormalizeDeg(a);
    EXPECT_GE(r, 0) << a;
    EXPECT_LT(r, 360) << a;
  }
  // Negative zero compares equal to 0, so only the sign bit can show it.
  EXPECT_FALSE(std::signbit(NormalizeDeg(-0.0)));
  EXPECT_FALSE(std::signbit(NormalizeDeg(-720.0)));
}

TEST(NormalizeDeg, NonFiniteGivesNaN) {
  EXPECT_TRUE(std::isnan(NormalizeDeg(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(NormalizeDeg(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(NormalizeDeg(-std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace quibo::mavlink
