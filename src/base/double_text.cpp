/*
 * Takes a double apart into its shortest round-trip digits and a decimal exponent by reading back
 * the scientific text of to_chars, then sets those digits out with padding zeros or a point.
 */
#include "base/double_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace quibo {

ShortestDecimal ShortestDigits(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  ShortestDecimal d;
  if (!sci.empty() && sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  d.scientific = std::string(sci);
  const std::size_t e = sci.find('e');
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') d.digits.push_back(ch);
  }
  // Skips the 'e' and its sign, since from_chars accepts no plus sign; a minus is applied
  // afterwards.
  std::string_view exp = sci.substr(e + 2);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
  if (sci[e + 1] == '-') d.exponent = -d.exponent;
  return d;
}

void AppendPlainDecimal(std::string& out, const ShortestDecimal& d) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int exp = d.exponent;
  if (exp < 0) {
    out += "0.";
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += d.digits;
  } else if (exp + 1 >= n) {
    out += d.digits;
    // 1500 has digits "15" and exponent 3: four places are needed, so two zeros follow.
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(exp + 1), std::string::npos);
  }
}

std::string PlainDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendPlainDecimal(out, ShortestDigits(v));
  return out;
}

}  // namespace quibo
