#pragma once

// Reads RTSP message heads (a start line and headers) from a TCP byte stream, with bounds: a
// peer that never sends a line feed, or sends header lines without end, cannot grow memory. A
// Content-Length body is skipped as it arrives, never held. Between messages the reader can
// also skip interleaved frames ("$", channel, 16-bit length, data), which a client sends on the
// RTSP connection when RTP runs over TCP.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quibo::rtsp {

inline constexpr std::size_t MaxMessageLineBytes = 8 * 1024;  // line feed excluded
inline constexpr std::size_t MaxMessageHeaders = 64;

inline constexpr ErrorSentinel ErrLineTooLong{"line longer than 8192 bytes"};
inline constexpr ErrorSentinel ErrTooManyHeaders{"more than 64 header lines"};

struct MessageHead {
  std::string StartLine;  // every trailing CR and LF removed
  // Lower-case names, trimmed values; a later header of the same name replaces the earlier one.
  // A line whose first ":" is its first character, or that has none, is no header.
  std::map<std::string, std::string> Headers;
  std::uint64_t BodyLength = 0;  // Content-Length (unreadable text counts as 0); skipped

  // The header's value, "" when absent.
  std::string Header(const std::string& lowerName) const;
};

class MessageReader {
 public:
  explicit MessageReader(bool skipInterleaved) : skipInterleaved_(skipInterleaved) {}

  void Append(std::string_view bytes);
  // The next complete head, or none while more bytes are needed. Errors (ErrLineTooLong,
  // ErrTooManyHeaders) are final: the connection should be closed.
  Result<std::optional<MessageHead>> Next();

  std::uint64_t SkippedFrames() const { return skippedFrames_; }
  std::uint64_t SkippedBodyBytes() const { return skippedBody_; }
  // Inside a head (its start line read, not yet its empty line).
  bool InHead() const { return inHead_; }
  // Body bytes still to skip.
  std::uint64_t BodyPending() const { return bodyLeft_; }
  // Bytes held: at most one line plus what arrived with it.
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  void skip(std::uint64_t& left);
  void compact();

  bool skipInterleaved_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t bodyLeft_ = 0;   // body bytes still to skip
  std::uint64_t frameLeft_ = 0;  // interleaved frame bytes still to skip
  bool inHead_ = false;
  MessageHead head_;
  std::size_t headerLines_ = 0;
  std::uint64_t skippedFrames_ = 0;
  std::uint64_t skippedBody_ = 0;
};

}  // namespace quibo::rtsp
