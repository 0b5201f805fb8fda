/*
 * Reads the text a player sends and supplies the stream description it gets back. A request is
 * split into method, URL and headers, and the Transport header is then searched separately for a
 * UDP port. No port means the session uses interleaved TCP instead, so that result is a choice of
 * transport and not an error.
 */
#include "simulator/rtsp_request.h"

#include "clilog/format.h"
#include "rtsp/text.h"

namespace quibo::simulator {

Result<std::optional<rtspRequest>> readRTSPRequest(rtsp::MessageReader& reader) {
  auto head = reader.Next();
  if (!head) return head.error();
  if (!*head) return std::optional<rtspRequest>();
  const std::string& line = (*head)->StartLine;
  const std::size_t a = line.find(' ');
  // The check on a matters: npos + 1 wraps to 0 and would restart the search at the front. The
  // text after the second blank is not examined.
  const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos) {
    return Error::New(clilog::Format("malformed request line: %q", line));
  }
  rtspRequest r;
  r.method = line.substr(0, a);
  r.url = line.substr(a + 1, b - a - 1);
  r.headers = std::move((*head)->Headers);
  if (auto it = r.headers.find("cseq"); it != r.headers.end()) r.cseq = it->second;
  return std::optional<rtspRequest>(std::move(r));
}

std::optional<int> parseClientRTPPort(const std::string& transport) {
  std::string t(transport);
  for (char& c : t) c = rtsp::detail::LowerASCII(c);
  if (t.find("interleaved") != std::string::npos || t.find("/tcp") != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t at = t.find("client_port=");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + 12;
  const std::size_t end = t.find_first_of("-;", from);
  // At most five digits are accepted, so port cannot exceed 99999 and the int cannot overflow
  // before the range check. "client_port=5000-5001" yields 5000.
  if (end == std::string::npos || end == from || end - from > 5) return std::nullopt;
  int port = 0;
  for (std::size_t i = from; i < end; ++i) {
    if (!rtsp::detail::IsDigit(t[i])) return std::nullopt;
    port = port * 10 + (t[i] - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Payload type 96 and the 90000 Hz clock must agree with rtpPayloadH264 and the timestamps made in
// SendNAL.
const std::string& sdp() {
  static const std::string s =
      "v=0\r\n"
      "o=- 0 0 IN IP4 127.0.0.1\r\n"
      "s=quibo-simulate\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "t=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\n"
      "a=control:streamid=0\r\n";
  return s;
}

}  // namespace quibo::simulator
