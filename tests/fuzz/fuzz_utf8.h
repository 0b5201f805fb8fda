#pragma once

// Whether a fuzz target's text is well-formed UTF-8.

#include <string_view>

#include "base/utf8.h"

namespace quibo::fuzz {

inline bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8::SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace quibo::fuzz
