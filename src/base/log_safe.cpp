/*
 * Cuts the text first and escapes what is kept, so max counts input bytes and the result can reach
 * four times that plus the dots.
 */
#include "base/log_safe.h"

#include "base/utf8.h"

namespace quibo {

std::string LogSafe(std::string_view text, std::size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view kept = utf8::CutAtCharBoundary(text, max);
  std::string out;
  out.reserve(kept.size() + 8);
  for (unsigned char c : kept) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      // A line feed, 0x0A, becomes \x0a.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept.size() < text.size()) out += "...";
  return out;
}

}  // namespace quibo
