/*
 * Validates, decodes, encodes and trims UTF-8 held in byte strings. SequenceLength is the one
 * judge of validity: decoding, cutting and scrubbing step by its answer and take a 0 as a single
 * bad byte, so their loops always move forward. Append goes the other way, from code point to
 * bytes.
 */
#include "base/utf8.h"

namespace quibo::utf8 {

// i must be below s.size(), because the first byte is read before any length check.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Only the second byte's range varies: the tighter bounds below shut out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

Rune DecodeAt(std::string_view s, std::size_t i) {
  const std::size_t n = SequenceLength(s, i);
  if (n == 0) return {RuneError, 1};
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return {c, 1};
  // The mask keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F, so r
  // starts at 2 and ends as 0x20AC.
  std::uint32_t r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, n};
}

void Append(std::string& out, std::uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view CutAtCharBoundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // Walk whole characters; a character that would cross max is left out.
  std::size_t i = 0;
  while (i < max) {
    std::size_t n = SequenceLength(s, i);
    if (n == 0) n = 1;
    // For one 1-byte and two 3-byte characters with max 5, i stops at 4.
    if (i + n > max) break;
    i += n;
  }
  return s.substr(0, i);
}

std::string Scrub(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) {
      Append(out, RuneError);
      ++i;
      continue;
    }
    out.append(s.data() + i, n);
    i += n;
  }
  return out;
}

}  // namespace quibo::utf8
