#pragma once

// ASCII case folding over byte text without building lower-cased copies: the camera's chunks
// (often interleaved RTP, tens of kilobytes) are searched on every read.

#include <cstddef>
#include <string_view>

namespace quibo::rtsp::detail {

inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// a equals lower (already lower case) ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view lower);

// s begins with lower_prefix (already lower case) ignoring ASCII case.
bool HasPrefixFold(std::string_view s, std::string_view lower_prefix);

// The first position >= from where lower_needle (already lower case) occurs in hay ignoring
// ASCII case, or npos.
std::size_t FindFold(std::string_view hay, std::string_view lower_needle, std::size_t from = 0);

// Go's strings.TrimSpace for ASCII white space.
std::string_view TrimSpace(std::string_view s);

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the run of decimal digits starting at pos. Returns the position after the run; value
// is set when the run is non-empty and its number is at most 65,535 (leading zeros allowed).
struct DigitRun {
  std::size_t end = 0;
  bool valid = false;
  unsigned value = 0;
};
DigitRun ReadPort(std::string_view s, std::size_t pos);

}  // namespace quibo::rtsp::detail
