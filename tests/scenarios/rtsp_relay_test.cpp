// RTSP through the relay: ffmpeg as the ground station on the client's RTSP listener (on a free
// port, not the 5554 ground-control software expects, which other runs may hold), the fake relay
// server pairing the client's and
// the relay's TCP tunnels, and a GStreamer RTSP server as the drone's camera. Video comes back
// over UDP (the relay rewrites SETUP to a port pair of its own and tunnels it) or interleaved in
// the RTSP connection.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "scenario_log.h"
#include "support/ffmpeg_peer.h"
#include "support/rtsp_camera.h"
#include "support/rtsp_session.h"
#include "support/tools.h"

namespace quibo::rtsp_relay_test {
namespace {

using testsupport::FFmpegRTSPPlay;
using testsupport::RtspCamera;
using testsupport::RTSPSession;
using testsupport::RTSPSessionOptions;
using scenarios::Count;
using scenarios::Tail;

constexpr int kFrames = 50;

struct Run {
  const char* transport;
  const char* auth;  // the camera's: "digest" or "basic"
};

// The camera with the scenario's credentials; false (with the test failed in CI, skipped
// elsewhere) when GStreamer's RTSP server is not there.
bool StartCamera(RtspCamera& camera, const char* auth, int session_timeout = 0) {
  testsupport::RtspCameraOptions cam;
  cam.auth = auth;
  cam.user = "pilot";
  cam.pass = "s3cret";
  cam.session_timeout = session_timeout;
  if (camera.Start(cam)) return true;
  if (testsupport::InCI()) ADD_FAILURE() << camera.Error().toStdString();
  return false;
}

class RTSPThroughRelay : public ::testing::TestWithParam<Run> {};

TEST_P(RTSPThroughRelay, GroundStationPlaysTheCameraAndASecondSessionOnTheSamePorts) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  const QString transport = GetParam().transport;
  RtspCamera camera;
  if (!StartCamera(camera, GetParam().auth)) GTEST_SKIP() << camera.Error().toStdString();
  clilog::CaptureSink log;
  RTSPSessionOptions o;
  o.camera = camera.HostPort().toStdString();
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

// No ground station: the relay pulls the camera itself and the client forwards the video; a
// ground station's session makes it stand down, and it resumes once that session has gone.
class AutoPullThroughRelay : public ::testing::TestWithParam<Run> {};

TEST_P(AutoPullThroughRelay, PullsStandsDownForAGroundStationAndResumes) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  RtspCamera camera;
  // A short session time-out: keep-alives without Session: would let it expire.
  if (!StartCamera(camera, GetParam().auth, 4)) GTEST_SKIP() << camera.Error().toStdString();
  clilog::CaptureSink log;
  RTSPSessionOptions o;
  o.camera = camera.HostPort().toStdString();
  o.auto_pull = true;
  o.auto_pull_transport = GetParam().transport;
  o.user = "pilot";
  o.pass = "s3cret";
  RTSPSession session(o);
  ASSERT_TRUE(session.WaitReady()) << Tail(log);

  const QString sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=camera\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  {
    testsupport::FFmpegRTPDecoder decoder;
    QString err;
    ASSERT_TRUE(decoder.Start(sdp, session.AutoPullGroundPort(), &err)) << err.toStdString();
    // Well past the camera's 4 s session time-out (without Session: in the keep-alives its RTP
    // stops at about 9 s): the keep-alives must hold the session.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return decoder.FramesSoFar() >= 220; }, 60000))
        << decoder.FramesSoFar() << " frames\n" << Tail(log) << decoder.Stderr().toStdString();
    decoder.Stop(5000, 200);
  }
  const std::string ok = "[autopull] PLAY ok";
  const int before = Count(log, ok);
  EXPECT_GE(before, 1);

  auto play = FFmpegRTSPPlay(session.Url("pilot:s3cret"), "tcp", kFrames, 60000);
  EXPECT_EQ(play.exit_code, 0) << play.err.toStdString() << Tail(log);
  EXPECT_GE(play.frames, static_cast<std::size_t>(kFrames)) << play.err.toStdString();
  EXPECT_GE(Count(log, "[autopull] GCS RTSP tunnel became active"), 1) << Tail(log);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(log, ok) > before; }, 30000))
      << "auto-pull resumes once the ground station has gone\n" << Tail(log);
  EXPECT_TRUE(session.Stop());
}

INSTANTIATE_TEST_SUITE_P(Cameras, AutoPullThroughRelay,
                         ::testing::Values(Run{"tcp", "digest"}, Run{"udp", "digest"},
                                           Run{"tcp", "basic"}, Run{"udp", "basic"}),
                         [](const auto& info) {
                           return std::string(info.param.auth) + "_" + info.param.transport;
                         });

}  // namespace
}  // namespace quibo::rtsp_relay_test
