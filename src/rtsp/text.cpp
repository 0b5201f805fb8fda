/*
 * Searches and compares byte text without regard to ASCII case, trims white space and reads port
 * numbers. FindFold jumps between candidate positions and lets EqualFold decide each one. Only the
 * examined text is folded, so patterns must come in lower case, or their letters never match.
 */
#include "rtsp/text.h"

#include <cstring>

namespace quibo::rtsp::detail {

namespace {
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != lower[i]) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view lower_prefix) {
  return s.size() >= lower_prefix.size() && EqualFold(s.substr(0, lower_prefix.size()), lower_prefix);
}

std::size_t FindFold(std::string_view hay, std::string_view lower_needle, std::size_t from) {
  const std::size_t n = lower_needle.size();
  if (from > hay.size()) return std::string_view::npos;
  if (n == 0) return from;
  // Without this check a needle longer than hay would make last wrap around.
  if (hay.size() - from < n) return std::string_view::npos;

  // Scan with memchr for a byte of the needle that has no case (for "client_port=" the '_'),
  // then compare around it; most bytes of a chunk are never looked at twice.
  std::size_t anchor = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsLetter(lower_needle[i])) {
      anchor = i;
      break;
    }
  }
  const char* base = hay.data();
  const std::size_t last = hay.size() - n;  // last possible start
  // A needle of letters alone has no byte to scan for, so the starts are tried one by one.
  if (anchor == n) {
    for (std::size_t s = from; s <= last; ++s) {
      if (EqualFold(hay.substr(s, n), lower_needle)) return s;
    }
    return std::string_view::npos;
  }
  const char a = lower_needle[anchor];
  std::size_t p = from + anchor;
  const std::size_t stop = last + anchor;  // last position the anchor can take
  while (p <= stop) {
    const void* q = std::memchr(base + p, a, stop - p + 1);
    if (q == nullptr) return std::string_view::npos;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - base);
    // For "client_port=" the anchor is 6, so a '_' found at 16 gives the start 10.
    std::size_t s = at - anchor;
    if (EqualFold(hay.substr(s, n), lower_needle)) return s;
    p = at + 1;
  }
  return std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

DigitRun ReadPort(std::string_view s, std::size_t pos) {
  DigitRun r;
  unsigned long v = 0;
  std::size_t i = pos;
  while (i < s.size() && IsDigit(s[i])) {
    // The number stops growing once past 65535, so a long run cannot overflow, yet the loop still
    // consumes its remaining digits.
    if (v <= 65535) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    ++i;
  }
  r.end = i;
  // An empty run and 65536 are both invalid; "0005000" reads as 5000.
  r.valid = i > pos && v <= 65535;
  r.value = r.valid ? static_cast<unsigned>(v) : 0;
  return r;
}

}  // namespace quibo::rtsp::detail
