#pragma once

// Splits one relay direction's byte stream into RTSP lines and reports the RTP ports that the
// lines name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quibo::rtsp {

// The longest line kept, line feed excluded. A longer one is dropped whole (counted), and
// splitting resumes after its line feed, so a peer that never sends one cannot grow the buffer.
inline constexpr std::size_t MaxLineBytes = 64 * 1024;

struct FeedResult {
  std::vector<std::string> Lines;    // completed lines, without CR LF / LF
  std::vector<std::uint16_t> Ports;  // per line: its client_port= number, then its server_port=
};

class Parser {
 public:
  // Appends the chunk and returns the lines it completed. A port is the first digits-only
  // number (0-65,535, leading zeros allowed) after the first "client_port=" and the first
  // "server_port=" of a line, either written in any letter case.
  FeedResult Feed(ByteView chunk);

  // Lines dropped for exceeding MaxLineBytes.
  std::uint64_t DroppedLines() const { return dropped_; }
  // Bytes of the incomplete last line held for the next Feed.
  std::size_t Pending() const { return buf_.size(); }

 private:
  std::string buf_;
  bool skipping_ = false;  // inside a dropped line, until its line feed
  std::uint64_t dropped_ = 0;
};

Parser NewParser();

}  // namespace quibo::rtsp
