#pragma once

// Decimal text of doubles: the shortest digits that read back as the same double, and the plain
// (never-exponent) placement of those digits. The JSON writer, the line formatter and the screens
// all take their number text from here.

#include <string>

namespace quibo {

// The shortest round-trip digits of a finite double.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;      // significant digits without a dot: 1013.2 -> "10132"
  int exponent = 0;        // power of ten of the first digit: 1013.2 -> 3
  std::string scientific;  // the digits in scientific form without the sign: "1.0132e+03"
};

// v must be finite.
ShortestDecimal ShortestDigits(double v);

// The digits written out without an exponent, zeros padded as needed; "-" first when negative.
void AppendPlainDecimal(std::string& out, const ShortestDecimal& d);

// The shortest text that reads back as v, never with an exponent (21.5, 1013.2, 87, 0.85,
// 0.0000001); "NaN", "+Inf" and "-Inf" for the values that have no digits.
std::string PlainDouble(double v);

}  // namespace quibo
