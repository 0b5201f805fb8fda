#pragma once

// The two rewrites a relay applies to RTSP chunks on their way through. Both work on any byte
// range (part of a message, one message or several) and keep every other byte as it stands.
// They return no value when the result would be the input itself, so a chunk without a match
// costs a scan and no copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace quibo::rtsp {

// Replaces, at every "client_port=" (any letter case), the pair old-(old+1) by new-(new+1)
// and the single old by new; a number matches by value (leading zeros allowed) and only as a
// whole run of digits, so 50000 or 5000-50012 is not the pair 5000-5001. A replaced parameter
// name is written in lower case. Port arithmetic wraps at 16 bits.
std::optional<Bytes> RewriteClientPort(ByteView message, std::uint16_t oldPort,
                                       std::uint16_t newPort);

// Points every "rtsp://" URL at upstream (host:port): the authority, from after "rtsp://" up
// to the first slash, space, CR or LF, is replaced by the upstream's host and port, an IPv6
// host in square brackets. When some URL's authority runs to the end of the message, nothing
// is replaced.
std::optional<Bytes> RewriteRequestURL(ByteView message, std::string_view upstream);

// The "rtsp://host[:port]" text that RewriteRequestURL writes for upstream.
std::string UpstreamURLPrefix(std::string_view upstream);

}  // namespace quibo::rtsp
