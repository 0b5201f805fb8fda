// RTSP through the relay: ffmpeg as the ground station on the client's RTSP listener (the fixed
// port ground-control software expects, 5554), the fake relay server pairing the client's and
// the relay's TCP tunnels, and a GStreamer RTSP server as the drone's camera. Video comes back
// over UDP (the relay rewrites SETUP to a port pair of its own and tunnels it) or interleaved in
// the RTSP connection.

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// No ground station: the relay pulls the camera itself and the client forwards the video; a
// ground station's session makes it stand down, and it resumes once that session has gone.
class AutoPullThroughRelay : public ::testing::TestWithParam<Run> {};

int Count(const clilog::CaptureSink& log, const std::string& prefix) {
  int n = 0;
  for (const auto& l : log.Messages()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST_P(AutoPullThroughRelay, PullsStandsDownForAGroundStationAndResumes) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  RtspCamera camera;
  // A short session time-out: keep-alives without Session: would let it expire.
  if (!StartCamera(camera, GetParam().auth, 4)) GTEST_SKIP() << camera.Error().toStdString();
  clilog::CaptureSink log;
  RTSPSessionOptions o;
  o.camera = camera.HostPort().toStdString();
  o.listen_port = kGroundStationRTSP;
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

// A camera that keeps its sessions across connections (as many do) and is not ready for the
// first PLAY: it answers 500 once, then streams the test clip with ffmpeg to the client_port of
// the session's SETUP for the PLAY replayed on a fresh connection.
class SessionKeepingCamera {
 public:
  bool Start(QString* err) {
    clip_ = testsupport::TestClipPath(err);
    if (clip_.isEmpty()) return false;
    sdp_ = testsupport::ClipSdp(clip_, 96, err);
    if (sdp_.isEmpty()) return false;
    if (!sdp_.endsWith("\n")) sdp_ += "\r\n";
    sdp_ += "a=control:trackID=0\r\n";
    if (!server_.listen(QHostAddress::LocalHost, 0)) {
      *err = server_.errorString();
      return false;
    }
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (server_.hasPendingConnections()) accept(server_.nextPendingConnection());
    });
    return true;
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
  int connections() const { return static_cast<int>(conns_.size()); }
  int plays() const { return plays_; }
  QString senderErr() const { return sender_ ? QString::fromUtf8(sender_->Stderr().right(300)) : QString(); }

 private:
  void accept(QTcpSocket* s) {
    s->setParent(nullptr);
    conns_.emplace_back(s);
    auto buf = std::make_shared<std::string>();
    QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
      *buf += s->readAll().toStdString();
      for (std::size_t end; (end = buf->find("\r\n\r\n")) != std::string::npos;) {
        const std::string req = buf->substr(0, end + 4);
        buf->erase(0, end + 4);
        const std::string out = answer(req);
        s->write(out.data(), static_cast<qint64>(out.size()));
      }
    });
  }
  static std::string header(const std::string& req, const std::string& name) {
    const auto at = req.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + 4 + name.size();
    return req.substr(from, req.find("\r\n", from) - from);
  }
  std::string answer(const std::string& req) {
    const std::string head = "CSeq: " + header(req, "CSeq") + "\r\n";
    auto ok = [&](const std::string& extra, const std::string& body = {}) {
      std::string r = "RTSP/1.0 200 OK\r\n" + head + extra;
      if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      return r + "\r\n" + body;
    };
    if (req.rfind("OPTIONS ", 0) == 0) return ok("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
    if (req.rfind("DESCRIBE ", 0) == 0) return ok("Content-Type: application/sdp\r\n", sdp_.toStdString());
    if (req.rfind("SETUP ", 0) == 0) {
      const std::string t = header(req, "Transport");
      const auto at = t.find("client_port=");
      if (at == std::string::npos) return "RTSP/1.0 461 Unsupported Transport\r\n" + head + "\r\n";
      rtpPort_ = static_cast<quint16>(std::stoi(t.substr(at + 12)));
      return ok("Transport: " + t + ";server_port=6970-6971\r\nSession: 5e551011;timeout=60\r\n");
    }
    if (req.rfind("PLAY ", 0) == 0) {
      if (++plays_ == 1) return "RTSP/1.0 500 Internal Server Error\r\n" + head + "\r\n";
      if (!sender_ && rtpPort_ != 0) {
        sender_ = std::make_unique<testsupport::FFmpegRTPSender>();
        testsupport::RTPSendOptions o;
        o.clip = clip_;
        o.port = rtpPort_;
        QString err;
        if (!sender_->Start(o, &err)) ADD_FAILURE() << err.toStdString();
      }
      return ok("Session: 5e551011\r\n");
    }
    return ok("Session: 5e551011\r\n");  // TEARDOWN, GET_PARAMETER
  }

  QTcpServer server_;
  std::vector<std::unique_ptr<QTcpSocket>> conns_;
  QString clip_, sdp_;
  quint16 rtpPort_ = 0;  // the RTP port of the SETUP (the relay's pair)
  int plays_ = 0;
  std::unique_ptr<testsupport::FFmpegRTPSender> sender_;
};

// The camera answers the first PLAY with 500: the relay replays PLAY on a fresh camera
// connection, and the pair the SETUP named, its sockets and RTP tunnels, are still there for the
// video the camera then sends.
TEST(RTSPThroughRelayReplay, VideoDecodesAfterAReplayedPlay) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  SessionKeepingCamera camera;
  QString err;
  ASSERT_TRUE(camera.Start(&err)) << err.toStdString();
  clilog::CaptureSink log;
  RTSPSessionOptions o;
  o.camera = camera.HostPort();
  o.listen_port = kGroundStationRTSP;
  RTSPSession session(o);
  ASSERT_TRUE(session.WaitReady()) << Tail(log);
  auto play = FFmpegRTSPPlay(session.Url(), "udp", kFrames, 60000, testsupport::FreeUDPPortPair());
  EXPECT_EQ(play.exit_code, 0) << play.err.toStdString() << Tail(log);
  EXPECT_GE(play.frames, static_cast<std::size_t>(kFrames))
      << "plays=" << camera.plays() << " camera connections=" << camera.connections() << "\n"
      << play.err.toStdString() << Tail(log) << camera.senderErr().toStdString();
  EXPECT_EQ(camera.plays(), 2) << "one 500, one replay";
  EXPECT_GE(camera.connections(), 2);
  EXPECT_GE(Count(log, "[RTSP] retryable response \"RTSP/1.0 500 Internal Server Error\""), 1);
  EXPECT_TRUE(session.Stop());
}

}  // namespace
}  // namespace quibo
