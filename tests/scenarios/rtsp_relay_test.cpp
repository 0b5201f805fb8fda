// RTSP through the relay: ffmpeg as the ground station on the client's RTSP listener (the fixed
// port ground-control software expects, 5554), the fake relay server pairing the client's and
// the relay's TCP tunnels, and a GStreamer RTSP server as the drone's camera. Video comes back
// over UDP (the relay rewrites SETUP to a port pair of its own and tunnels it) or interleaved in
// the RTSP connection.

#include <gtest/gtest.h>

#include <string>

#include "clilog/clilog.h"
#include "support/ffmpeg_peer.h"
#include "support/rtsp_camera.h"
#include "support/rtsp_session.h"
#include "support/tools.h"

namespace quibo {
namespace {

using testsupport::FFmpegRTSPPlay;
using testsupport::RtspCamera;
using testsupport::RTSPSession;
using testsupport::RTSPSessionOptions;

constexpr quint16 kGroundStationRTSP = 5554;
constexpr int kFrames = 50;

std::string Tail(const clilog::CaptureSink& log, std::size_t n = 40) {
  const auto m = log.Messages();
  std::string out;
  for (std::size_t i = m.size() > n ? m.size() - n : 0; i < m.size(); ++i) out += m[i] + "\n";
  return out;
}

struct Run {
  const char* transport;
  const char* auth;  // the camera's: "digest" or "basic"
};

class RTSPThroughRelay : public ::testing::TestWithParam<Run> {};

TEST_P(RTSPThroughRelay, GroundStationPlaysTheCameraAndASecondSessionOnTheSamePorts) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  const QString transport = GetParam().transport;
  testsupport::RtspCameraOptions cam;
  cam.auth = GetParam().auth;
  cam.user = "pilot";
  cam.pass = "s3cret";
  RtspCamera camera;
  if (!camera.Start(cam)) {
    if (testsupport::InCI()) FAIL() << camera.Error().toStdString();
    GTEST_SKIP() << camera.Error().toStdString();
  }
  clilog::CaptureSink log;
  RTSPSessionOptions o;
  o.camera = camera.HostPort().toStdString();
  o.listen_port = kGroundStationRTSP;
  RTSPSession session(o);
  ASSERT_TRUE(session.WaitReady()) << Tail(log);

  const quint16 ports = transport == "udp" ? testsupport::FreeUDPPortPair() : 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto play = FFmpegRTSPPlay(session.Url("pilot:s3cret"), transport, kFrames, 60000, ports);
    EXPECT_EQ(play.exit_code, 0) << play.err.toStdString() << Tail(log);
    EXPECT_GE(play.frames, static_cast<std::size_t>(kFrames))
        << play.err.toStdString() << Tail(log);
    // ffmpeg has gone: its connection and the relay's tunnel close with it.
    EXPECT_TRUE(session.Server().WaitForRTSP(
        [&](const testsupport::FakeRTSPStats& s) {
          return s.pairs == static_cast<std::size_t>(round + 1) &&
                 s.pairs_closed >= static_cast<std::size_t>(round + 1);
        },
        15000))
        << Tail(log);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto st = session.LastRelayStatus();
          return st && !st->RTSP.Connected;
        },
        15000));
  }
  EXPECT_TRUE(session.Stop());
}

INSTANTIATE_TEST_SUITE_P(Cameras, RTSPThroughRelay,
                         ::testing::Values(Run{"udp", "digest"}, Run{"tcp", "digest"},
                                           Run{"udp", "basic"}, Run{"tcp", "basic"}),
                         [](const auto& info) {
                           return std::string(info.param.auth) + "_" + info.param.transport;
                         });

}  // namespace
}  // namespace quibo
