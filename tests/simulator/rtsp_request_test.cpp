// The camera's request reading and transport choice.

#include <gtest/gtest.h>

#include "simulator/rtsp_request.h"

namespace quibo::simulator {
namespace {

// No port means that the server answers with interleaved transport. The port must lie between 1
// and 65535 and be followed by "-" or ";", and what follows the "-" is not checked: "65535-"
// passes. A TCP profile or an interleaved parameter wins over a client_port in the same header.
TEST(ParseClientRTPPort, Table) {
  struct Case {
    const char* transport;
    std::optional<int> want;
  } cases[] = {
      {"RTP/AVP;unicast;client_port=5000-5001", 5000},
      {"RTP/AVP;unicast;CLIENT_PORT=6000;mode=play", 6000},
      {"RTP/AVP/TCP;unicast;interleaved=0-1", std::nullopt},
      {"RTP/AVP;unicast;interleaved=0-1;client_port=5000-5001", std::nullopt},
      {"RTP/AVP/TCP;unicast;client_port=5000-5001", std::nullopt},
      {"RTP/AVP;unicast;client_port=5000", std::nullopt},  // no "-" or ";" after it
      {"RTP/AVP;unicast;client_port=0-1", std::nullopt},
      {"RTP/AVP;unicast;client_port=65536-65537", std::nullopt},
      {"RTP/AVP;unicast;client_port=65535-", 65535},
      {"RTP/AVP;unicast;client_port=x5-6", std::nullopt},
      {"RTP/AVP;unicast;client_port=-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseClientRTPPort(c.transport), c.want) << c.transport;
}

// The request line needs at least three parts. Header names match in any case, a bare LF ends a
// line as CRLF does, and a missing CSeq reads as empty, not as an error.
TEST(ReadRTSPRequest, LinesAndHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string method, url, cseq, error;
  } cases[] = {
      {"plain", "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\n\r\n", "OPTIONS", "rtsp://h/s", "7", ""},
      {"no cseq", "DESCRIBE rtsp://h/s RTSP/1.0\r\n\r\n", "DESCRIBE", "rtsp://h/s", "", ""},
      {"LF only, extra parts kept in the version", "PLAY u RTSP/1.0 x\ncseq:3\n\n", "PLAY", "u", "3", ""},
      {"line alone", "PLAY\r\n\r\n", "", "", "", "malformed request line: \"PLAY\""},
      {"two parts", "PLAY rtsp://h/s\r\n\r\n", "", "", "", "malformed request line: \"PLAY rtsp://h/s\""},
      {"empty line", "\r\n", "", "", "", "malformed request line: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtsp::MessageReader r(true);
    r.Append(c.bytes);
    auto got = readRTSPRequest(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // A failed read holds no request, so the checks below would have nothing to look at.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Two layers: the outer one tells an error, the inner one whether a request was there. The
    // whole text was appended first, so the inner one must be filled.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->method, c.method);
    EXPECT_EQ((*got)->url, c.url);
    EXPECT_EQ((*got)->cseq, c.cseq);
  }
}

TEST(SDP, NineLinesOf174Bytes) {
  // The server's tests expect the same 174 as Content-Length, so a change to the description has
  // to be made there too.
  EXPECT_EQ(sdp().size(), 174u);
  // Clients append this control name to the stream's URL for SETUP, as the server's tests do with
  // /streamid=0.
  EXPECT_NE(sdp().find("a=control:streamid=0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace quibo::simulator
