#pragma once

// Texts from the network made safe for one log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quibo {

// Longest server-provided text copied into one log line.
inline constexpr std::size_t kMaxLogSafeText = 200;

// Control characters, DEL and backslashes escaped as \xNN, cut to max bytes at a character
// boundary with "..." appended when cut; so a peer's text can neither forge a line nor flood one.
std::string LogSafe(std::string_view text, std::size_t max = kMaxLogSafeText);

}  // namespace quibo
