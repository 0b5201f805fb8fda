// RTSP through both engines and the fake relay server against what real cameras and ground
// stations do: a camera that answers the first PLAY with 500, writes its replies in small
// pieces, announces a short session time-out or hangs up after TEARDOWN (the scripted camera),
// a ground station that starts its next session at once, and a client listener that meets its
// descriptor limit. ffmpeg is the ground station where video must decode.

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <string>

#include "clilog/clilog.h"
#include "scenario_log.h"
#include "support/descriptor_limit.h"
#include "support/ffmpeg_peer.h"
#include "support/rtsp_session.h"
#include "support/scripted_camera.h"
#include "support/tools.h"

namespace quibo::rtsp_camera_habits_test {
namespace {

using scenarios::Count;
using scenarios::Tail;
using testsupport::FFmpegRTSPPlay;
using testsupport::RTSPSession;
using testsupport::RTSPSessionOptions;
using testsupport::ScriptedCamera;
using testsupport::ScriptedCameraOptions;

constexpr int kFrames = 50;

RTSPSessionOptions Through(const ScriptedCamera& camera) {
  RTSPSessionOptions o;
  o.camera = camera.HostPort();
  return o;  // the client listens on a free port
}

// The last lines of ffmpeg's messages.
std::string Last(const QByteArray& err, int lines = 15) {
  const QList<QByteArray> all = err.trimmed().split('\n');
  std::string out;
  for (qsizetype i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
    out += all[i].toStdString() + "\n";
  }
  return out;
}

// The camera answers the first PLAY with 500: the relay replays PLAY on a fresh camera
// connection, and the pair the SETUP named, its sockets and RTP tunnels, are still there for the
// video the camera then sends.
TEST(RTSPThroughRelayReplay, VideoDecodesAfterAReplayedPlay) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  ScriptedCamera camera;
  ScriptedCameraOptions c;
  c.fail_first_play = true;
  QString err;
  ASSERT_TRUE(camera.Start(c, &err)) << err.toStdString();
  clilog::CaptureSink log;
  RTSPSession session(Through(camera));
  ASSERT_TRUE(session.WaitReady()) << Tail(log);
  auto play = FFmpegRTSPPlay(session.Url(), "udp", kFrames, 60000, testsupport::FreeUDPPortPair());
  EXPECT_EQ(play.exit_code, 0) << play.err.toStdString() << Tail(log);
  EXPECT_GE(play.frames, static_cast<std::size_t>(kFrames))
      << play.err.toStdString() << Tail(log) << camera.Tail();
  EXPECT_EQ(camera.plays(), 2) << "one 500, one replay";
  EXPECT_GE(camera.connections(), 2);
  EXPECT_GE(Count(log, "[RTSP] retryable response \"RTSP/1.0 500 Internal Server Error\""), 1);
  EXPECT_TRUE(session.Stop());
}

// The camera writes every reply in pieces of 1-17 bytes: the SETUP reply the ground station
// reads names the ground station's own client_port, not the relay's pair, and the video decodes.
TEST(RTSPThroughRelayPieces, TheSetupReplyNamesTheGroundStationsOwnPorts) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  ScriptedCamera camera;
  ScriptedCameraOptions c;
  c.pieces = true;
  QString err;
  ASSERT_TRUE(camera.Start(c, &err)) << err.toStdString();
  clilog::CaptureSink log;
  RTSPSession session(Through(camera));
  ASSERT_TRUE(session.WaitReady()) << Tail(log);
  const quint16 ports = testsupport::FreeUDPPortPair();
  ASSERT_NE(ports, 0);
  // At trace level ffmpeg writes every line of the replies it reads.
  auto play = FFmpegRTSPPlay(session.Url(), "udp", kFrames, 60000, ports, "trace");
  std::string transports;
  for (const QByteArray& l : play.err.split('\n')) {
    if (l.contains("line='Transport:")) transports += l.toStdString() + "\n";
  }
  const std::string own =
      "client_port=" + std::to_string(ports) + "-" + std::to_string(ports + 1) + ";";
  EXPECT_NE(transports.find(own), std::string::npos)
      << "the ground station's SETUP reply, expected " << own << ":\n"
      << transports << camera.Tail() << Tail(log);
  EXPECT_EQ(play.exit_code, 0) << Last(play.err) << Tail(log);
  EXPECT_GE(play.frames, static_cast<std::size_t>(kFrames))
      << Last(play.err) << camera.Tail() << Tail(log);
  EXPECT_TRUE(session.Stop());
}

// A camera that announces "timeout=10" and expires a session no request renews for 10 s, as
// cameras do over UDP while still answering OPTIONS. The auto-pull's keep-alives come at half
// the announced time-out: three of them (about 15 s) carry the session past its first
// expiry, after which the video must still come through the tunnel.
TEST(AutoPullShortSessionTimeout, KeepAlivesHoldTheSessionAndTheVideoGoesOn) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  ScriptedCamera camera;
  ScriptedCameraOptions c;
  c.session_timeout = 10;
  c.clip_seconds = 40;  // streamed once: longer than the run
  QString err;
  ASSERT_TRUE(camera.Start(c, &err)) << err.toStdString();
  clilog::CaptureSink log;
  RTSPSessionOptions o = Through(camera);
  o.auto_pull = true;
  o.auto_pull_transport = "udp";
  o.auto_pull_keepalive_ms = 20000;  // the program's own
  RTSPSession session(o);
  ASSERT_TRUE(session.WaitReady()) << Tail(log);

  const QString sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=camera\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  testsupport::FFmpegRTPDecoder decoder;
  ASSERT_TRUE(decoder.Start(sdp, session.AutoPullGroundPort(), &err)) << err.toStdString();
  const bool decided = testsupport::WaitUntil(
      [&] { return camera.keepalives() >= 3 || camera.expiries() > 0; }, 60000);
  EXPECT_TRUE(decided) << camera.Tail() << Tail(log);
  EXPECT_EQ(camera.expiries(), 0) << "the camera expired the auto-pull's session\n"
                                  << camera.Tail() << Tail(log);
  const std::size_t frames = decoder.FramesSoFar();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return decoder.FramesSoFar() >= frames + 25; }, 15000))
      << "no video through the tunnel at the end: " << frames << " frames, then "
      << decoder.FramesSoFar() << "\n" << camera.Tail() << Tail(log)
      << Last(decoder.Stderr());
  EXPECT_EQ(Count(log, "[autopull] PLAY ok"), 1) << "the session was started again\n" << Tail(log);
  decoder.Stop(5000, 200);
  EXPECT_TRUE(session.Stop());
}

// A ground station on one RTSP connection, one request at a time, as ground-control software is.
class ScriptedGroundStation {
 public:
  bool Connect(quint16 port) {
    sock_.connectToHost(QHostAddress::LocalHost, port);
    return testsupport::WaitUntil([&] { return sock_.state() == QAbstractSocket::ConnectedState; },
                                  10000);
  }
  void Send(const std::string& req) { sock_.write(req.data(), static_cast<qint64>(req.size())); }
  void Flush() { sock_.flush(); }
  // The next whole reply (headers and body), or empty when none came within timeout_ms.
  std::string Reply(int timeout_ms = 10000) {
    std::string out;
    testsupport::WaitUntil(
        [&] {
          in_ += sock_.readAll().toStdString();
          const auto end = in_.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          std::size_t len = end + 4;
          const auto cl = in_.find("\r\nContent-Length: ");
          if (cl != std::string::npos && cl < end) len += std::stoul(in_.substr(cl + 18));
          if (in_.size() < len) return false;
          out = in_.substr(0, len);
          in_.erase(0, len);
          return true;
        },
        timeout_ms);
    return out;
  }

 private:
  QTcpSocket sock_;
  std::string in_;
};

std::string HeaderOf(const std::string& reply, const std::string& name) {
  const auto at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + 4 + name.size();
  const auto end = reply.find_first_of(";\r", from);
  return reply.substr(from, end - from);
}

// The camera hangs up after answering TEARDOWN and the ground station starts its next session on
// the same connection at once: in the same write as the TEARDOWN, in a write of its own before
// the TEARDOWN's reply, or right after that reply. Each next request reaches the redialled
// camera; twenty sessions, so that a race between the redial and the request would show.
TEST(RTSPThroughRelayRedial, ANewSessionRightAfterATeardownThatClosesTheCamera) {
  QUIBO_REQUIRE_TOOL("ffmpeg");  // the scripted camera's SDP comes from the clip
  ScriptedCamera camera;
  ScriptedCameraOptions c;
  c.close_after_teardown = true;
  c.stream = false;
  QString err;
  ASSERT_TRUE(camera.Start(c, &err)) << err.toStdString();
  clilog::CaptureSink log;
  RTSPSession session(Through(camera));
  ASSERT_TRUE(session.WaitReady()) << Tail(log);
  const quint16 ports = testsupport::FreeUDPPortPair();
  const std::string url = session.Url().toStdString();
  ScriptedGroundStation gcs;
  ASSERT_TRUE(gcs.Connect(session.ListenPort()));

  constexpr int kSessions = 20;
  int cseq = 0;
  auto request = [&](const std::string& method, const std::string& target,
                     const std::string& extra) {
    return method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" +
           extra + "\r\n";
  };
  auto expectOK = [&](const std::string& what, int round, int want) {
    const std::string r = gcs.Reply();
    const bool ok = r.rfind("RTSP/1.0 200 ", 0) == 0 && HeaderOf(r, "CSeq") == std::to_string(want);
    EXPECT_TRUE(ok) << "session " << round << ": " << what << " (CSeq " << want << ") got "
                    << (r.empty() ? std::string("no answer in 10 s") : r.substr(0, r.find("\r\n")))
                    << "\n" << camera.Tail() << Tail(log, 25);
    return ok ? r : std::string();
  };
  gcs.Send(request("DESCRIBE", url, "Accept: application/sdp\r\n"));
  int describe = cseq;
  for (int round = 1; round <= kSessions; ++round) {
    if (expectOK("DESCRIBE", round, describe).empty()) break;
    gcs.Send(request("SETUP", url + "/trackID=0",
                     "Transport: RTP/AVP;unicast;client_port=" + std::to_string(ports) + "-" +
                         std::to_string(ports + 1) + "\r\n"));
    const std::string setup = expectOK("SETUP", round, cseq);
    if (setup.empty()) break;
    const std::string sid = HeaderOf(setup, "Session");
    gcs.Send(request("PLAY", url, "Session: " + sid + "\r\n"));
    if (expectOK("PLAY", round, cseq).empty()) break;
    const std::string teardown = request("TEARDOWN", url, "Session: " + sid + "\r\n");
    const int teardownSeq = cseq;
    if (round == kSessions) {
      gcs.Send(teardown);
      expectOK("TEARDOWN", round, teardownSeq);
      break;
    }
    const std::string next = request("DESCRIBE", url, "Accept: application/sdp\r\n");
    describe = cseq;
    if (round % 3 == 2) {  // once the TEARDOWN is answered
      gcs.Send(teardown);
      if (expectOK("TEARDOWN", round, teardownSeq).empty()) break;
      gcs.Send(next);
      continue;
    }
    gcs.Send(teardown);
    if (round % 3 == 1) gcs.Flush();  // a write of its own, before the TEARDOWN's reply is back
    gcs.Send(next);                   // else both leave in one write
    if (expectOK("TEARDOWN", round, teardownSeq).empty()) break;
  }
  EXPECT_EQ(camera.teardowns(), kSessions) << camera.Tail();
  EXPECT_GE(camera.connections(), kSessions) << camera.Tail();
  EXPECT_TRUE(session.Stop());
}

// The client's listener meets its descriptor limit with a ground station waiting: the failed
// accept is logged and not counted as a connection, the waiting ground station is taken once a
// descriptor is free, and the next one plays the camera.
TEST(RTSPListenerAcceptFailure, TheListenerKeepsServingAfterAFailedAccept) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  ScriptedCamera camera;
  QString err;
  ASSERT_TRUE(camera.Start({}, &err)) << err.toStdString();
  clilog::CaptureSink log;
  RTSPSession session(Through(camera));
  ASSERT_TRUE(session.WaitReady()) << Tail(log);

  const std::string acceptError = "RTSP accept error: ";
  const std::string served = "RTSP connection from GCS: ";
  // The ground station's socket is made while descriptors remain, and the limit leaves none
  // spare: the engines' own threads open sockets too (the relay's interface report), and one of
  // them could otherwise take the descriptor left for it, so that nothing ever reached the
  // listener.
  testsupport::HeldTCPConnection waiting;
  if (!waiting.Open()) GTEST_SKIP() << waiting.why();
  {
    testsupport::DescriptorExhaustion full;
    if (!full.Exhaust()) GTEST_SKIP() << full.why();
    ASSERT_TRUE(waiting.Connect(session.ListenPort())) << waiting.why();
    const bool logged =
        testsupport::WaitUntil([&] { return Count(log, acceptError) > 0; }, 10000);
    const int servedMeanwhile = Count(log, served);
    full.Release();
    ASSERT_TRUE(logged) << "no accept error logged; connections served: " << servedMeanwhile
                        << "\n" << Tail(log);
    EXPECT_EQ(servedMeanwhile, 0) << "a connection that could not be accepted was served";
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(log, served) == 1; }, 10000))
      << "the waiting ground station was not taken after the error\n" << Tail(log);
  waiting.Close();

  auto play = FFmpegRTSPPlay(session.Url(), "udp", kFrames, 30000, testsupport::FreeUDPPortPair());
  EXPECT_EQ(play.exit_code, 0) << play.err.toStdString() << Tail(log);
  EXPECT_GE(play.frames, static_cast<std::size_t>(kFrames))
      << "the listener went deaf after the error\n" << play.err.toStdString() << Tail(log)
      << camera.Tail();
  EXPECT_EQ(Count(log, served), 2) << Tail(log);
  EXPECT_TRUE(session.Stop());
}

}  // namespace
}  // namespace quibo::rtsp_camera_habits_test
