#pragma once

// One side of an RTSP tunnel cut into whole messages, so that a SETUP (or its reply) is
// rewritten and stored as one message however TCP split it: a message (headers and body) is
// held until it is complete, an interleaved "$" frame passes by its length as it arrives. The
// ground station's requests and the camera's replies are framed alike.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quibo::proxyrun {

inline constexpr std::size_t kRTSPMaxMessage = 64 * 1024;  // headers and body of one request
inline constexpr std::size_t kRTSPMaxLine = 8 * 1024;
inline constexpr std::size_t kRTSPMaxHeaders = 64;

inline constexpr ErrorSentinel ErrRTSPTooLarge{"rtsp: message larger than 64 KiB"};
inline constexpr ErrorSentinel ErrRTSPLineTooLong{"rtsp: header line longer than 8 KiB"};
inline constexpr ErrorSentinel ErrRTSPTooManyHeaders{"rtsp: more than 64 header lines"};
inline constexpr ErrorSentinel ErrRTSPBadLength{"rtsp: malformed Content-Length"};

struct RTSPPiece {
  enum Kind { Request, Interleaved } kind = Request;
  ByteView bytes;  // valid until the next Feed
};

class RTSPRequestFramer {
 public:
  // Cuts chunk into pieces: whole requests (held over as many chunks as they take) and parts of
  // interleaved frames (passed on as they come). An error leaves the framer failed; the stream
  // cannot be resynchronised.
  Result<std::vector<RTSPPiece>> Feed(ByteView chunk);
  // Bytes of an unfinished request held for the next Feed.
  std::size_t Pending() const { return buf_.size(); }

 private:
  Result<void> scanHead();

  Bytes buf_;          // the request so far
  Bytes out_;          // the completed requests of one Feed, back to back
  std::size_t frameLeft_ = 0;  // payload bytes of the current "$" frame still to pass
  std::size_t frameHead_ = 0;  // header bytes of a "$" frame seen so far (of 4)
  std::uint8_t head_[4] = {};
  std::size_t headEnd_ = 0;    // end of the head (after the blank line) once found
  std::size_t bodyLen_ = 0;
  std::size_t scanned_ = 0;    // where the blank-line search resumes
  bool failed_ = false;
};

// Header helpers over one whole message.
namespace rtspmsg {
// ASCII lower case of s.
std::string Lower(std::string_view s);
// The value of the first header named name (any letter case), trimmed; nothing without one.
std::optional<std::string_view> Header(std::string_view msg, std::string_view lowerName);
// The CSeq of a message, or -1.
long CSeq(std::string_view msg);
// The method of a request ("SETUP"), empty for anything else.
std::string_view Method(std::string_view msg);
// The client_port= RTP port of the message's Transport header.
std::optional<std::uint16_t> TransportClientPort(std::string_view msg);
// Applies fn to every line of the message except Authorization lines, which go as written
// (a Digest response covers the uri= it names). fn returns the rewritten line or nothing.
Bytes RewriteLines(ByteView msg, const std::function<std::optional<Bytes>(ByteView line)>& fn);
// The message for a log line: the first 200 bytes, CR LF as "\r\n ", URLs with their password
// masked and Authorization values as "***".
std::string LogSafeExcerpt(ByteView msg);
}  // namespace rtspmsg

}  // namespace quibo::proxyrun
