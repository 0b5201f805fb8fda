#pragma once

// The camera's side of an RTSP client connection read incrementally: replies (status, headers,
// the SDP's first usable control attribute) and interleaved "$" frames, with bounded lines,
// header counts and bodies so that a camera cannot make the relay hold unbounded input.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"

namespace quibo::proxyrun {

struct RTSPReply {
  int status = 0;
  // Lower-case names, trimmed values, repeats joined by a line feed; "__control__" holds the
  // first usable "a=control:" of the body.
  std::map<std::string, std::string> headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct InterleavedFrame {
  std::uint8_t channel = 0;
  Bytes payload;
};

class RTSPStreamReader {
 public:
  void Feed(ByteView bytes);
  // The next whole item, nothing while it is incomplete, or the error that ends the stream.
  Result<std::optional<std::variant<RTSPReply, InterleavedFrame>>> Next();
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
};

// One whole reply in text (for callers holding one reply at once).
Result<RTSPReply> readRTSPResponse(ByteView reply);

// The server ports of a Transport value: low, high (0 when absent); nothing when none.
std::optional<std::pair<int, int>> parseServerPorts(std::string_view transport);

}  // namespace quibo::proxyrun
