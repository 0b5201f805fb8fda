#pragma once

// RFC 4571 framing as GStreamer's rtpstreampay writes it: each RTP or RTCP packet preceded by its
// length as a 16-bit big-endian number.

#include <QString>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quibo::testsupport {

inline constexpr ErrorSentinel ErrRTPStreamTruncated{"rtp stream: truncated frame"};

// Splits a framed stream into its packets; a frame cut short at the end is an error.
Result<std::vector<Bytes>> ParseRTPStream(ByteView stream);
// Reads and splits a framed stream file.
Result<std::vector<Bytes>> ReadRTPStreamFile(const QString& path);

// Frames packets (each under 65536 bytes) into one stream / writes them to a file.
Bytes EncodeRTPStream(const std::vector<Bytes>& packets);
Result<void> WriteRTPStreamFile(const QString& path, const std::vector<Bytes>& packets);

}  // namespace quibo::testsupport
