#pragma once

// One-line summaries of the RTSP messages a tunnel relays, through the process-wide logger.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace quibo::rtsp {

// Logs "[RTSP] <direction> <method> <url>" for a request or
// "[RTSP] <direction> <code> <text>[ (SDP[, N bytes])]" for a response, then
// "[RTSP] <direction> Transport: <value>" for every Transport line of the chunk. Anything else
// logs nothing. A password in the request URL is logged as "***".
void LogRTSP(ByteView chunk, std::string_view direction);

// url with the password of its user information replaced by "***"
// ("rtsp://user:***@host/path"); any other url as it stands.
std::string MaskURLPassword(std::string_view url);

}  // namespace quibo::rtsp
