#pragma once

// The test camera's side of RTSP text: requests, the client's RTP port, the SDP.

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "rtsp/message_reader.h"

namespace quibo::simulator {

struct rtspRequest {
  std::string method;
  std::string url;
  std::string cseq;  // empty when absent
  std::map<std::string, std::string> headers;
};

// The next request from the reader (which skips interleaved frames and bodies), none while more
// bytes are needed. A request line of fewer than three blank-separated parts gives
// "malformed request line: %q"; the reader's bounds give their errors.
Result<std::optional<rtspRequest>> readRTSPRequest(rtsp::MessageReader& reader);

// The client RTP port of a Transport header that asks for UDP: without "interleaved" and
// "/tcp", with "client_port=" followed by a decimal number in 1..65535 and then "-" or ";".
std::optional<int> parseClientRTPPort(const std::string& transport);

// The session description of the one H.264 stream (174 bytes).
const std::string& sdp();

}  // namespace quibo::simulator
