#include "rtsp/detect.h"

#include <gtest/gtest.h>

#include <string>

#include "session_fixture.h"

namespace quibo::rtsp {
namespace {

TEST(IsRTSPData, Table) {
  struct Case {
    std::string chunk;
    bool want;
  } cases[] = {
      {"RTSP", false},
      {"PLAY", false},
      {"RTS", false},
      {"", false},
      {"RTSP/1.0 200 OK\r\n", true},
      {"RTSP/", true},
      {"OPTIONS rtsp://h/ RTSP/1.0\r\n", true},
      {"PLAY ", true},
      {"options rtsp://h/ RTSP/1.0\r\n", false},
      {"OPTIONS\trtsp://h/", false},
      {"OPTIONSX rtsp://h/", false},
      {"GET_PARAMETER rtsp://h/", true},
      {"SET_PARAMETER rtsp://h/", true},
      {"GET / HTTP/1.1\r\n", false},
      {std::string("$\x00\x01\x00", 4) + "RTSP/1.0", false},
      {" RTSP/1.0 200 OK", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRTSPData(AsBytes(c.chunk)), c.want) << '"' << c.chunk << '"';
  }
  for (std::string_view m : rtspMethods) {
    std::string chunk = std::string(m) + " rtsp://cam/live RTSP/1.0\r\n";
    EXPECT_TRUE(IsRTSPData(AsBytes(chunk))) << m;
  }
}

TEST(IsSetupRequest, Table) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"SETUP rtsp://cam/live/trackID=0 RTSP/1.0", true},
      {"setup rtsp://cam/live RTSP/1.0", true},
      {"SeTuP *", true},
      {"SETUP", false},
      {"SETUP\trtsp://cam/", false},
      {" SETUP rtsp://cam/", false},
      {"SETUPX rtsp://cam/", false},
      {"SET_PARAMETER rtsp://cam/ RTSP/1.0", false},
      {"Transport: RTP/AVP;unicast;client_port=5000-5001", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSetupRequest(c.line), c.want) << c.line;
}

// In real sessions every read ffprobe sent and every camera read that carries a reply begins
// as RTSP; interleaved media reads do not.
TEST(IsRTSPData, RecordedSessions) {
  for (const char* name : testing::kSessionFiles) {
    std::string err;
    testing::Session s = testing::LoadSession(name, &err);
    ASSERT_TRUE(err.empty()) << err;
    int replies = 0;
    for (const testing::Read& r : s.reads) {
      bool rtsp = IsRTSPData(r.data);
      if (r.towardCamera) {
        EXPECT_TRUE(rtsp) << name;
      } else if (r.data[0] == '$') {
        EXPECT_FALSE(rtsp) << name;
      } else {
        EXPECT_TRUE(rtsp) << name;
        ++replies;
      }
    }
    EXPECT_EQ(replies, static_cast<int>(s.MetaList("statuses").size())) << name;
  }
}

}  // namespace
}  // namespace quibo::rtsp
