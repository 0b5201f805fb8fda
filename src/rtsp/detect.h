#pragma once

// Recognising RTSP in the bytes of one TCP read.

#include <array>
#include <string_view>

#include "base/bytes.h"

namespace quibo::rtsp {

// The request methods, in this order.
inline constexpr std::array<std::string_view, 11> rtspMethods = {
    "DESCRIBE", "ANNOUNCE", "GET_PARAMETER", "OPTIONS",  "PAUSE",   "PLAY",
    "RECORD",   "REDIRECT", "SETUP",         "SET_PARAMETER", "TEARDOWN"};

inline constexpr std::string_view clientPortLiteral = "client_port=";
inline constexpr std::string_view rtspPrefix = "rtsp://";

// True when the chunk has at least 4 bytes and begins with "RTSP/" or with a method name
// followed by one space (case-sensitive).
bool IsRTSPData(ByteView chunk);

// True when the line begins with "SETUP " in any letter case.
bool IsSetupRequest(std::string_view line);

// True when text begins with a method name followed by a space (case-sensitive).
bool StartsWithMethod(std::string_view text);

}  // namespace quibo::rtsp
