#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quibo::utf8 {

inline constexpr std::uint32_t RuneError = 0xFFFD;

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the bytes there do not
// start one. Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t SequenceLength(std::string_view s, std::size_t i);

// The code point at s[i] and its length; an invalid byte gives RuneError with length 1.
struct Rune {
  std::uint32_t value;
  std::size_t len;
};
Rune DecodeAt(std::string_view s, std::size_t i);

// Appends r as UTF-8; surrogates and values above U+10FFFF become RuneError.
void Append(std::string& out, std::uint32_t r);

// s with every byte that does not start a valid sequence replaced by U+FFFD.
std::string Scrub(std::string_view s);

// The longest prefix of s of at most max bytes that does not end inside a multi-byte character.
// Bytes that are not UTF-8 count as single characters.
std::string_view CutAtCharBoundary(std::string_view s, std::size_t max);

}  // namespace quibo::utf8
