#include "rtsp/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "clilog/clilog.h"
#include "session_fixture.h"

namespace quibo::rtsp {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> Logged(std::string_view chunk, std::string_view dir = "->") {
  clilog::CaptureSink sink;
  LogRTSP(AsBytes(chunk), dir);
  return sink.Messages();
}

TEST(LogRTSP, Table) {
  struct Case {
    std::string chunk;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\r\n\r\n", {}},
      {"  \t\r\n", {}},
      {"DESCRIBE rtsp://cam/live RTSP/1.0\r\nCSeq: 2\r\n\r\n", {"[RTSP] -> DESCRIBE rtsp://cam/live"}},
      {"OPTIONS *", {"[RTSP] -> OPTIONS *"}},
      {"PLAY ", {}},  // trimmed, the method has no space after it
      {"  OPTIONS rtsp://cam/ RTSP/1.0  \r\n", {"[RTSP] -> OPTIONS rtsp://cam/"}},
      {"SETUP rtsp://cam/live/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"
       "Transport:  RTP/AVP;unicast;client_port=5000-5001 \r\n\r\n",
       {"[RTSP] -> SETUP rtsp://cam/live/trackID=0",
        "[RTSP] -> Transport: RTP/AVP;unicast;client_port=5000-5001"}},
      {"SETUP rtsp://cam/ RTSP/1.0\r\nTRANSPORT:RTP/AVP/TCP;interleaved=0-1\r\n",
       {"[RTSP] -> SETUP rtsp://cam/", "[RTSP] -> Transport: RTP/AVP/TCP;interleaved=0-1"}},
      {"RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: 412\r\n\r\nv=0\r\n",
       {"[RTSP] -> 200 OK (SDP, 412 bytes)"}},
      {"RTSP/1.0 200 OK\r\ncontent-type: Application/SDP\r\n\r\n", {"[RTSP] -> 200 OK (SDP)"}},
      {"RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: 0\r\n\r\n",
       {"[RTSP] -> 200 OK (SDP)"}},
      {"RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: 12\r\n"
       "Content-Length: x\r\n\r\n",
       {"[RTSP] -> 200 OK (SDP, 12 bytes)"}},
      {"RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: 12\r\n"
       "Content-Length:  30 \r\n\r\n",
       {"[RTSP] -> 200 OK (SDP, 30 bytes)"}},
      {"RTSP/1.0 200 OK\r\nContent-Type: text/parameters\r\nContent-Length: 10\r\n\r\n",
       {"[RTSP] -> 200 OK"}},
      {"RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n\r\n", {"[RTSP] -> 454 Session Not Found"}},
      {"RTSP/1.0 200\r\n", {"[RTSP] -> 200 "}},
      {"RTSP/1.0\r\n", {"[RTSP] ->  "}},
      {"RTSP/1.0 200 OK\r\nTransport: RTP/AVP;client_port=5000-5001;server_port=6970-6971\r\n\r\n",
       {"[RTSP] -> 200 OK", "[RTSP] -> Transport: RTP/AVP;client_port=5000-5001;server_port=6970-6971"}},
      {"options rtsp://cam/ RTSP/1.0\r\n", {}},
      {std::string("$\x00\x00\x04\x80\x60\x00\x01", 8), {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Logged(c.chunk), ElementsAreArray(c.want)) << c.chunk;
  }
}

// The request URL's password never reaches the log; the line keeps its shape.
TEST(LogRTSP, MasksURLPassword) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"rtsp://admin:s3cret@192.168.1.10:554/live", "rtsp://admin:***@192.168.1.10:554/live"},
      {"rtsp://admin:s3cret@[fe80::1]:554/live", "rtsp://admin:***@[fe80::1]:554/live"},
      {"rtsp://admin:p@ss:w@cam/live", "rtsp://admin:***@cam/live"},
      {"rtsp://admin:@cam", "rtsp://admin:***@cam"},
      {"rtsp://admin@cam/live", "rtsp://admin@cam/live"},
      {"rtsp://cam:554/live@x", "rtsp://cam:554/live@x"},
      {"rtsp://cam:554/a?u=b:c@d", "rtsp://cam:554/a?u=b:c@d"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    std::string chunk = std::string("DESCRIBE ") + c.url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    std::vector<std::string> lines = Logged(chunk, "<-");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("[RTSP] <- DESCRIBE ") + c.logged);
    if (std::string_view(c.url).find("s3cret") != std::string_view::npos) {
      EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
    }
  }
}

TEST(LogRTSP, RecordedSessions) {
  for (const char* name : testing::kSessionFiles) {
    SCOPED_TRACE(name);
    std::string err;
    testing::Session s = testing::LoadSession(name, &err);
    ASSERT_TRUE(err.empty()) << err;
    clilog::CaptureSink sink;
    for (const testing::Read& r : s.reads) LogRTSP(r.data, r.towardCamera ? "->" : "<-");

    std::vector<std::string> requests, replies, transports;
    for (const std::string& m : sink.Messages()) {
      if (m.rfind("[RTSP] -> ", 0) == 0) {
        (m.find("Transport: ") == 10 ? transports : requests).push_back(m);
      } else if (m.rfind("[RTSP] <- ", 0) == 0) {
        if (m.find("Transport: ") != 10) replies.push_back(m);
      } else {
        ADD_FAILURE() << m;
      }
    }
    const std::vector<std::string> methods = s.MetaList("methods");
    ASSERT_EQ(requests.size(), methods.size());
    for (std::size_t i = 0; i < methods.size(); ++i) {
      EXPECT_EQ(requests[i].substr(10, methods[i].size() + 1), methods[i] + " ");
    }
    const std::vector<std::string> statuses = s.MetaList("statuses");
    ASSERT_EQ(replies.size(), statuses.size());
    EXPECT_EQ(replies[1], "[RTSP] <- 200 OK (SDP, " + s.meta.at("sdp_length") + " bytes)");
    EXPECT_EQ(transports.size(), 1u);  // the one SETUP
    if (!s.MetaList("client_ports").empty()) {
      EXPECT_NE(transports[0].find("client_port=" + s.MetaList("client_ports")[0]),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quibo::rtsp
