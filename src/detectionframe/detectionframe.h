#pragma once

// Detection frames: a length-prefixed JSON header followed by the JPEG image, and the signature
// that the ingest endpoint checks.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"

namespace quibo::detectionframe {

// The header. Every key is written, empty ids included.
struct Meta {
  Time TS;               // when the frame was taken
  std::string FlightID;  // empty when not known
  std::string FeedID;    // empty when not known
};

// u32 big-endian n, n bytes of {"ts":..,"flight_id":..,"feed_id":..}, then the JPEG unchanged.
// Fails only when TS has no RFC 3339 text (ErrYearOutOfRange), with that error unchanged.
Result<Bytes> Marshal(ByteView jpeg, const Meta& meta);

// HMAC-SHA-256 keyed with key over timestamp, one line feed, then body; 64 lower-case hex digits.
std::string SignIngest(ByteView key, std::string_view timestamp, ByteView body);

}  // namespace quibo::detectionframe
