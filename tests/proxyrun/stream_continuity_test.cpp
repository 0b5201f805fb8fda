// The ground station's video across camera redials, end to end: both engines against the fake
// relay server with one video port. A camera that comes back with a new RTP session still
// reaches the ground station as one stream (one SSRC, numbers that follow on), and a camera
// pull that redials again and again holds the one video tunnel it was given.

#include <QHostAddress>
#include <QTest>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QVariant>
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/engine_pair.h"
#include "support/ffmpeg_peer.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/rtp_packet.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "support/video_session.h"

namespace quibo::proxyrun {
namespace {

using std::chrono::milliseconds;
using testsupport::WaitUntil;

constexpr int kContinuityWaitMs = 20000;

struct CameraSession {
  std::uint32_t ssrc;
  std::uint16_t seq;
  std::uint32_t ts;
};
const CameraSession kCameraSessions[] = {
    {0x5E550001, 1000, 90000}, {0x5E550002, 61000, 7}, {0x5E550003, 20, 0xFFFF0000u}};
constexpr int kPacketsPerSession = 30;

Bytes ContinuityPacket(const CameraSession& s, int i) {
  testsupport::RTPSpec spec;
  spec.ssrc = s.ssrc;
  spec.seq = static_cast<std::uint16_t>(s.seq + i);
  spec.timestamp = s.ts + 3000u * static_cast<std::uint32_t>(i);
  spec.marker = true;
  spec.payload = testsupport::PatternPayload(100, static_cast<std::uint32_t>(i));
  return testsupport::BuildRTP(spec);
}

// The ground-control program's video port: keeps every RTP datagram.
struct ContinuityGround {
  explicit ContinuityGround(quint16 port) {
    EXPECT_TRUE(sock.bind(QHostAddress(QHostAddress::LocalHost), port));
    sock.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 * 1024 * 1024));
    QObject::connect(&sock, &QUdpSocket::readyRead, &sock, [this] {
      while (sock.hasPendingDatagrams()) {
        const QByteArray d = sock.receiveDatagram().data();
        if (d.size() >= 12) got.emplace_back(d.begin(), d.end());
      }
    });
  }
  bool WaitFor(std::size_t n) {
    return WaitUntil([&] { return got.size() >= n; }, kContinuityWaitMs);
  }
  // One SSRC and every number one more than the one before, or the first break.
  std::string Breaks() const {
    for (std::size_t i = 1; i < got.size(); ++i) {
      const std::uint32_t ssrc0 = GetU32(got[0].data() + 8), ssrc = GetU32(got[i].data() + 8);
      const std::uint16_t prev = GetU16(got[i - 1].data() + 2), seq = GetU16(got[i].data() + 2);
      const std::uint32_t pts = GetU32(got[i - 1].data() + 4), ts = GetU32(got[i].data() + 4);
      if (ssrc != ssrc0 || seq != static_cast<std::uint16_t>(prev + 1) ||
          static_cast<std::int32_t>(ts - pts) <= 0) {
        return "packet " + std::to_string(i) + ": ssrc " + std::to_string(ssrc) + " (first " +
               std::to_string(ssrc0) + ") seq " + std::to_string(prev) + " -> " +
               std::to_string(seq) + " ts " + std::to_string(pts) + " -> " + std::to_string(ts);
      }
    }
    return "";
  }
  QUdpSocket sock;
  std::vector<Bytes> got;
};

// A camera pushing RTP to the drone side's sink that restarts its stream twice: the ground
// station sees one stream.
TEST(StreamContinuity, ACameraThatRestartsItsStreamIsOneStreamAtTheGroundStation) {
  testsupport::VideoSessionOptions opts;
  testsupport::VideoSession video(opts);
  ContinuityGround ground(video.GroundPort());
  ASSERT_TRUE(video.WaitReady());
  QUdpSocket camera;
  ASSERT_TRUE(camera.bind(QHostAddress(QHostAddress::LocalHost), 0));
  std::size_t sent = 0;
  for (const CameraSession& s : kCameraSessions) {
    for (int i = 0; i < kPacketsPerSession; ++i) {
      const Bytes p = ContinuityPacket(s, i);
      camera.writeDatagram(reinterpret_cast<const char*>(p.data()), static_cast<qint64>(p.size()),
                           QHostAddress(QHostAddress::LocalHost), video.SinkPort());
      ++sent;
    }
    // The next session starts after this one has arrived, as a redial would.
    ASSERT_TRUE(ground.WaitFor(sent)) << "got " << ground.got.size() << " of " << sent;
  }
  EXPECT_EQ(ground.got.size(), sent);
  EXPECT_EQ(ground.Breaks(), "");
  EXPECT_EQ(GetU32(ground.got.front().data() + 8), kCameraSessions[0].ssrc);
  EXPECT_TRUE(video.Stop());
}

// An RTSP camera with interleaved media that the test drops and brings back: each streaming
// connection is a new RTP session; between them the camera drops connections at once, as one
// that is still starting.
struct RedialCamera {
  QTcpServer server;
  std::vector<std::unique_ptr<QTcpSocket>> conns;
  int connections = 0;
  int refuseNext = 0;  // connections to drop at once
  int plays = 0;   // PLAYs that streamed
  int allPlays = 0;  // all PLAYs
  const CameraSession* stream = nullptr;  // what the next PLAY streams

  RedialCamera() {
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (server.hasPendingConnections()) {
        QTcpSocket* s = server.nextPendingConnection();
        s->setParent(nullptr);
        conns.emplace_back(s);
        ++connections;
        if (refuseNext > 0) {
          --refuseNext;
          s->abort();
          continue;
        }
        auto buf = std::make_shared<std::string>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
          *buf += s->readAll().toStdString();
          for (std::size_t end; (end = buf->find("\r\n\r\n")) != std::string::npos;) {
            const std::string req = buf->substr(0, end + 4);
            buf->erase(0, end + 4);
            answer(*s, req);
          }
        });
      }
    });
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.serverPort()); }
  // Ends the streaming connection, as a camera that goes away.
  void Drop() {
    for (auto& c : conns) c->abort();
  }

  void answer(QTcpSocket& s, const std::string& req) {
    const auto at = req.find("CSeq: ");
    const std::string cseq = req.substr(at + 6, req.find("\r\n", at) - at - 6);
    std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
    if (req.rfind("SETUP ", 0) == 0) {
      r += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 4711\r\n";
    }
    r += "\r\n";
    s.write(r.data(), static_cast<qint64>(r.size()));
    if (req.rfind("PLAY ", 0) != 0) return;
    ++allPlays;
    if (!stream) return;
    ++plays;
    for (int i = 0; i < kPacketsPerSession; ++i) {
      const Bytes p = ContinuityPacket(*stream, i);
      const char head[4] = {'$', 0, static_cast<char>(p.size() >> 8), static_cast<char>(p.size() & 0xFF)};
      s.write(head, 4);
      s.write(reinterpret_cast<const char*>(p.data()), static_cast<qint64>(p.size()));
    }
  }
};

// The registrations of a role the fake has received so far.
std::size_t ContinuityRegistrations(const testsupport::FakeRelayServer& server, std::uint8_t role) {
  std::size_t n = 0;
  for (const auto& r : server.State().registrations) n += r.role == role ? 1 : 0;
  return n;
}

// Both sides proved the video tunnels of their current registrations: the fake passes video
// from now on.
bool ContinuityVideoProven(const testsupport::FakeRelayServer& server) {
  testsupport::FakeVideoTunnel pair;
  return server.WaitForVideo(
             [&](const testsupport::FakeVideoStats& st) {
               if (st.tunnels.empty()) return false;
               pair = st.tunnels.front();
               return true;
             },
             kContinuityWaitMs) &&
         server.WaitForTunnelRegistered(1, static_cast<std::uint8_t>(pair.relay_tunnel_id),
                                        kContinuityWaitMs) &&
         server.WaitForTunnelRegistered(2, static_cast<std::uint8_t>(pair.client_tunnel_id),
                                        kContinuityWaitMs);
}

// The drone side pulls the camera over TCP, redialling it soon, and the server has one video
// port, the ground station's.
void pullOverOneVideoPort(testsupport::FakeRelayServer& server,
                          testsupport::EnginePairConfigs& cfg, const RedialCamera& camera,
                          quint16 groundPort) {
  testsupport::FakeVideoConfig videoCfg;
  videoCfg.client_local_ports = {groundPort};
  server.EnableVideo(videoCfg);
  cfg.relay.AutoPullVideo = true;
  cfg.relay.DroneRTSP = camera.hostPort();
  cfg.relay.AutoPullTransport = "tcp";
  cfg.relay.periods.autopull.backoffBase = milliseconds(20);
  cfg.relay.periods.autopull.backoffMax = milliseconds(80);
  // A dial the camera drops at once may reach the pull as a connection that never answers
  // (seen under wine): the reply deadline ends it soon.
  cfg.relay.periods.autopull.reply = milliseconds(2000);
  cfg.client.RTSPListen = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
}

TEST(StreamContinuity, ACameraRedialHoldsTheOneVideoTunnelAndTheStreamGoesOn) {
  RedialCamera camera;
  testsupport::FakeRelayServer server;
  testsupport::EnginePairConfigs cfg =
      testsupport::BridgedEnginePair(server, 0x0C0FFEE5, "redial-session-key");
  const quint16 groundPort = testsupport::FreeUDPPort();
  ContinuityGround ground(groundPort);
  // One video port: a second request is refused.
  pullOverOneVideoPort(server, cfg, camera, groundPort);
  testsupport::EnginePair engines;
  engines.Start(std::move(cfg));
  // The fake passes video once both sides proved their tunnel: the first session streams
  // nothing, and ends when both are ready.
  ASSERT_TRUE(ContinuityVideoProven(server));
  ASSERT_TRUE(WaitUntil([&] { return camera.allPlays > 0; }, kContinuityWaitMs));
  camera.Drop();

  std::size_t want = 0;
  int session = 0;
  for (const CameraSession& s : kCameraSessions) {
    camera.stream = &s;
    want += kPacketsPerSession;
    ASSERT_TRUE(ground.WaitFor(want))
        << "camera session " << session << ": got " << ground.got.size() << " of " << want
        << "; tunnel requests " << server.VideoStats().requests << ", refused "
        << server.VideoStats().refused;
    // The camera goes away, refuses three dials and comes back with a new session.
    camera.stream = nullptr;
    camera.refuseNext = 3;
    const int before = camera.connections;
    camera.Drop();
    if (++session < static_cast<int>(std::size(kCameraSessions))) {
      ASSERT_TRUE(WaitUntil([&] { return camera.connections >= before + 3; }, kContinuityWaitMs));
    }
  }
  const testsupport::FakeVideoStats st = server.VideoStats();
  EXPECT_EQ(st.requests, 1u);
  EXPECT_EQ(st.refused, 0u);
  EXPECT_EQ(st.tunnels.size(), 1u);
  EXPECT_EQ(camera.plays, 3);
  EXPECT_EQ(ground.got.size(), want);
  EXPECT_EQ(ground.Breaks(), "");
  EXPECT_TRUE(engines.Stop());
}

// The relay server restarts twice: every generation of the drone side pulls the camera afresh, a
// new RTP session each time, and the operator side's next generation forwards it to the same
// port. The ground station sees one stream throughout.
TEST(StreamContinuity, ARelayRestartLeavesTheGroundStationOneStream) {
  RedialCamera camera;
  testsupport::FakeRelayServer server;
  testsupport::EnginePairConfigs cfg =
      testsupport::BridgedEnginePair(server, 0x0C0FFEE6, "restart-session-key");
  const quint16 groundPort = testsupport::FreeUDPPort();
  ContinuityGround ground(groundPort);
  pullOverOneVideoPort(server, cfg, camera, groundPort);
  // A silent server ends a generation soon.
  for (SessionPeriods* p : {static_cast<SessionPeriods*>(&cfg.relay.periods),
                            static_cast<SessionPeriods*>(&cfg.client.periods)}) {
    p->keepalive = milliseconds(30);
    p->silence = milliseconds(300);
    p->first_backoff = milliseconds(20);
    p->reconnect_pause = milliseconds(20);
  }
  testsupport::EnginePair engines;
  engines.Start(std::move(cfg));

  std::size_t want = 0;
  int generation = 0;
  int playsBefore = 0;
  for (const CameraSession& s : kCameraSessions) {
    // This generation's pull plays nothing until both sides proved their video tunnels.
    ASSERT_TRUE(ContinuityVideoProven(server)) << "generation " << generation;
    ASSERT_TRUE(WaitUntil([&] { return camera.allPlays > playsBefore; }, kContinuityWaitMs));
    camera.stream = &s;
    camera.Drop();  // the redial streams s
    want += kPacketsPerSession;
    ASSERT_TRUE(ground.WaitFor(want)) << "generation " << generation << ": got "
                                      << ground.got.size() << " of " << want;
    camera.stream = nullptr;
    if (++generation == static_cast<int>(std::size(kCameraSessions))) break;
    playsBefore = camera.allPlays;
    const std::size_t relayRegs = ContinuityRegistrations(server, 1);
    const std::size_t clientRegs = ContinuityRegistrations(server, 2);
    ASSERT_TRUE(server.Restart());
    ASSERT_TRUE(server.WaitForRegisterCount(1, relayRegs + 1, kContinuityWaitMs));
    ASSERT_TRUE(server.WaitForRegisterCount(2, clientRegs + 1, kContinuityWaitMs));
  }
  EXPECT_EQ(ground.got.size(), want);
  EXPECT_EQ(ground.Breaks(), "");
  EXPECT_EQ(GetU32(ground.got.front().data() + 8), kCameraSessions[0].ssrc);
  EXPECT_TRUE(engines.Stop());
}

// ffmpeg as the ground station (the demo's player decodes this way) while the camera, ffmpeg
// too, streams the clip twice: two RTP sessions, each with its random SSRC, numbering and
// timestamps and its sender reports and BYE on the RTP port. ffmpeg decodes the second as well.
TEST(StreamContinuity, FFmpegDecodesOnAcrossACameraRestart) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  QString err;
  testsupport::ClipSpec spec;
  spec.seconds = 3;
  const QString clip = testsupport::TestClipPath(spec, &err);
  ASSERT_FALSE(clip.isEmpty()) << err.toStdString();
  const std::vector<std::string> source = testsupport::SourceFrameMD5s(clip, &err);
  ASSERT_EQ(source.size(), static_cast<std::size_t>(spec.Frames())) << err.toStdString();

  testsupport::VideoSessionOptions o;
  o.ground_port = testsupport::FreeUDPPortPair();
  testsupport::FFmpegRTPDecoder decoder;
  ASSERT_TRUE(decoder.Start(testsupport::ClipSdp(clip), o.ground_port, &err)) << err.toStdString();
  testsupport::VideoSession session(o);
  ASSERT_TRUE(session.WaitReady()) << "the kind-5 tunnels did not come up";
  for (int run = 0; run < 2; ++run) {
    testsupport::FFmpegRTPSender sender;
    testsupport::RTPSendOptions send;
    send.clip = clip;
    send.port = session.SinkPort();
    send.rtcp_port = session.SinkPort();
    ASSERT_TRUE(sender.Start(send, &err)) << err.toStdString();
    ASSERT_TRUE(sender.WaitForFinished(60000)) << sender.Stderr().toStdString();
    EXPECT_EQ(sender.ExitCode(), 0) << sender.Stderr().toStdString();
  }
  const std::vector<std::string> decoded = decoder.Stop();
  ASSERT_GT(decoded.size(), source.size()) << decoder.Stderr().toStdString();
  const std::vector<std::string> second(decoded.begin() + static_cast<std::ptrdiff_t>(source.size()),
                                        decoded.end());
  const testsupport::FrameCompleteness f = testsupport::CompareFrames(source, second);
  EXPECT_GE(f.ratio(), 0.9) << "the second session: " << f.intact_frames << " of "
                            << f.source_frames << " intact, " << decoded.size()
                            << " frames decoded in all\n"
                            << decoder.Stderr().right(2000).toStdString();
  EXPECT_TRUE(session.Stop());
}

}  // namespace
}  // namespace quibo::proxyrun
