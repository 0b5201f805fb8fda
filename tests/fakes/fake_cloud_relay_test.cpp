// The fake cloud's relay: the connection info it hands out names a relay that both engines can
// register with and relay through, MAVLink both ways and the drone's video.

#include <QByteArray>
#include <gtest/gtest.h>
#include <string>

#include "clientrun/clientrun.h"
#include "fakes/fake_relay_test_peer.h"
#include "proxyrun/proxyrun.h"
#include "serverapi/client.h"
#include "serverapi/errors.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"
#include "support/engine_pair.h"
#include "support/fake_cloud_relay.h"
#include "simulator/camera_sim.h"
#include "support/ffmpeg_peer.h"
#include "support/rtsp_session.h"
#include "support/runner_thread.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::testsupport::fake_cloud_relay_test {
namespace {

std::string Loopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

// The session values as the program decodes them: the id from hex, the key from hex to raw bytes.
struct Session {
  std::string relay;
  std::uint32_t id = 0;
  std::string key;
};
Session Decode(const serverapi::ConnectionInfo& info) {
  return {info.ServerAddress, static_cast<std::uint32_t>(std::stoul(info.SessionIDHex, nullptr, 16)),
          QByteArray::fromHex(QByteArray::fromStdString(info.APIKeyHex)).toStdString()};
}

proxyrun::Config RelayConfig(const Session& s, quint16 drone) {
  proxyrun::Config rc;
  rc.RelayAddr = s.relay;
  rc.SessionID = s.id;
  rc.APIKey = s.key;
  rc.MavlinkListen = Loopback(FreeUDPPort());
  rc.DroneMavlink = Loopback(drone);
  rc.MavlinkLog = "none";
  rc.NoRecording = true;
  return rc;
}

clientrun::Config ClientConfig(const Session& s, quint16 mav, quint16 gcs) {
  clientrun::Config cc;
  cc.RelayAddr = s.relay;
  cc.SessionID = s.id;
  cc.APIKey = s.key;
  cc.MavlinkListen = Loopback(mav);
  cc.GCSMavlink = Loopback(gcs);
  cc.RTSPListen = Loopback(FreeUDPPort());
  cc.MavlinkLog = "none";
  return cc;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A free UDP port whose next port is free too (RTP and RTCP), as the demo picks its video port;
// 0 when none was found.
quint16 FreeVideoPort() {
  for (int i = 0; i < 20; ++i) {
    const quint16 p = FreeUDPPort();
    if (p < 65535 && !UDPPortBound(static_cast<quint16>(p + 1))) return p;
  }
  return 0;
}

// The simulated camera on a free loopback port; its address, empty when it did not start.
std::string StartCamera(RunnerThread& camera) {
  camera.Start([&camera](const ScopePtr& scope) {
    simulator::CameraSimOptions o;
    o.onListening = [&camera](const std::string& a) { camera.SetListening(a); };
    return simulator::runCameraSim(scope, "127.0.0.1:0", o);
  });
  return camera.WaitListening();
}

// The session description scripts/demo writes for its player.
QString DemoSDP(quint16 video) {
  return QStringLiteral(
             "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=Quibo demo\nc=IN IP4 127.0.0.1\nt=0 0\n"
             "m=video %1 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n")
      .arg(video);
}

class FakeCloudRelayTest : public ::testing::Test {
 protected:
  FakeCloudRelayTest() {
    model_.SeedDemo();
    model_.Install(api_);
  }
  Result<serverapi::ConnectionInfo> Info(const std::string& dep) {
    const FakeCloudModel::Pair pair = model_.Mint("u-1");
    return serverapi::New(api_.BaseURL(), pair.access)
        .GetConnectionInfo(serverapi::CallContext::WithTimeout(std::chrono::seconds(20)), dep);
  }

  FakeCloudAPI api_;
  FakeCloudModel model_;
};

TEST_F(FakeCloudRelayTest, ConnectionInfoNamesTheRelayForListedDeploymentsOnly) {
  EXPECT_EQ(serverapi::APIStatus(Info("dep_north_tower_01").error()), 404) << "no relay yet";
  FakeCloudRelay relay(model_);
  Result<serverapi::ConnectionInfo> info = Info("dep_north_tower_01");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->ServerAddress, relay.Address());
  EXPECT_EQ(info->SessionIDHex, "51d0c0de");
  EXPECT_EQ(info->APIKeyHex, relay.Options().key_hex);
  EXPECT_TRUE(Info("dep_bravo_ridge_77").has_value()) << "the other organisation's tenant";
  EXPECT_EQ(serverapi::APIStatus(Info("dep_nobody").error()), 404);
}

// Both engines with the session values as the program decodes them (id from hex, key from hex
// to raw bytes): MAVLink passes both ways and the drone's RTP reaches the operator's video port.
TEST_F(FakeCloudRelayTest, BothEnginesRelayThroughIt) {
  UDPPeer drone, gcs, ground;
  FakeCloudRelayOptions opts;
  opts.video_ports = {ground.Port()};
  FakeCloudRelay relay(model_, opts);
  Result<serverapi::ConnectionInfo> info = Info("dep_5512");
  ASSERT_TRUE(info.has_value());
  const Session session = Decode(*info);
  ASSERT_EQ(session.key.size(), 16u);
  proxyrun::Config rc = RelayConfig(session, drone.Port());
  const quint16 sink = FreeUDPPort();
  rc.RTPSinkPort = sink;
  rc.RTPCodec = "h264";
  const quint16 clientMav = FreeUDPPort();
  const clientrun::Config cc = ClientConfig(session, clientMav, gcs.Port());
  EnginePair engines;  // until the end of the scope
  engines.Start({rc, cc});

  FakeRelayServer& server = relay.Server();
  ASSERT_TRUE(server.WaitForState(
      [](const FakeRelayState& s) { return s.bridge_forwarded > 0 || s.registrations.size() >= 2; },
      20000));
  ASSERT_TRUE(server.WaitForTunnelRegistered(1, 1, 20000)) << "the relay's MAVLink tunnel";
  ASSERT_TRUE(server.WaitForTunnelRegistered(2, 1, 20000)) << "the client's MAVLink tunnel";
  EXPECT_TRUE(server.ProofFailures().empty());

  // Drone to ground station: the drone sends to the relay's listen address.
  UDPPeer droneOut;
  const Bytes up = B("drone-telemetry");
  const Bytes down = B("gcs-command");
  ASSERT_TRUE(WaitUntil(
      [&] {
        drone.SendTo(up, static_cast<quint16>(std::stoi(rc.MavlinkListen.substr(10))));
        for (const auto& d : gcs.Got()) {
          if (d.bytes == up) return true;
        }
        return false;
      },
      20000))
      << "forwarded " << server.State().bridge_forwarded;
  // And back: the ground station answers the client's endpoint.
  ASSERT_TRUE(WaitUntil(
      [&] {
        gcs.SendTo(down, clientMav);
        for (const auto& d : drone.Got()) {
          if (d.bytes == down) return true;
        }
        return false;
      },
      20000));

  // Video: RTP pushed into the relay's sink comes out on the operator's video port.
  Bytes rtp(12 + 20, 0);
  rtp[0] = 0x80;
  rtp[1] = 96;
  std::uint16_t seq = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        rtp[2] = static_cast<std::uint8_t>(seq >> 8);
        rtp[3] = static_cast<std::uint8_t>(seq++);
        droneOut.SendTo(rtp, sink);
        return !ground.Got().empty();
      },
      20000))
      << "video requests " << server.VideoStats().requests << ", to client "
      << server.VideoStats().to_client;
  EXPECT_EQ(ground.Got().front().bytes.size(), rtp.size());
}

// fake-cloud --relay runs for a day of the demo: what it keeps must not grow with the datagrams
// it relays or the sessions that come and go.
TEST_F(FakeCloudRelayTest, KeepsBoundedRecordsOverManyDatagramsAndSessions) {
  FakeCloudRelay relay(model_);
  FakeRelayServer& server = relay.Server();
  const std::uint32_t sid = relay.Options().session_id;
  const std::string key =
      QByteArray::fromHex(QByteArray::fromStdString(relay.Options().key_hex)).toStdString();
  EnginePeer drone(server), operatorSide(server);

  // Sessions opened and closed: each a registration, its tunnel proof and a goodbye.
  constexpr std::size_t kSessions = 2500;
  for (std::size_t i = 0; i < kSessions; ++i) {
    EnginePeer& side = i % 2 == 0 ? drone : operatorSide;
    const std::uint8_t role = i % 2 == 0 ? 1 : 2;
    side.Register(role, sid, key);
    side.RegisterTunnel(role, sid, key, 1);
    side.SendEnvelope(protocol::TypeDisconnect, sid, 0, {0});
    if (i % 200 == 199) {  // paced, so that the fake's socket buffer holds them all
      ASSERT_TRUE(server.WaitForState(
          [&](const FakeRelayState& s) { return s.received_count >= 3 * (i + 1); }, 20000));
    }
  }
  // Then one session that stays, and its MAVLink relayed many times.
  drone.Register(1, sid, key);
  operatorSide.Register(2, sid, key);
  drone.RegisterTunnel(1, sid, key, 1);
  operatorSide.RegisterTunnel(2, sid, key, 1);
  const std::size_t before = 3 * kSessions + 4;
  ASSERT_TRUE(server.WaitForState(
      [&](const FakeRelayState& s) { return s.received_count >= before; }, 20000));
  ASSERT_TRUE(server.Registered(1) && server.Registered(2));
  constexpr std::size_t kDatagrams = 20000;
  const Bytes heartbeat(40, 0xFD);
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    drone.SendEnvelope(protocol::TypeTunnelData, sid, 1, heartbeat);
    if (i % 500 == 499) {
      ASSERT_TRUE(server.WaitForState(
          [&](const FakeRelayState& s) { return s.received_count >= before + i + 1; }, 20000));
    }
  }

  const FakeRelayState s = server.State();
  EXPECT_EQ(s.received_count, before + kDatagrams);
  EXPECT_GE(s.bridge_forwarded, kDatagrams) << "the relayed MAVLink reached the other side";
  const std::size_t limit = relay.Options().record_limit;
  EXPECT_TRUE(s.received.empty()) << s.received.size() << " datagrams kept";
  EXPECT_LT(s.proofs.size(), 2 * limit);
  EXPECT_LT(s.registrations.size(), 2 * limit);
  EXPECT_LT(s.dropped.size(), 2 * limit);
  // The newest records are the ones kept, and their places among all still show.
  ASSERT_FALSE(s.registrations.empty());
  EXPECT_EQ(s.registrations.back().seq, kSessions + 1);
  EXPECT_EQ(s.registrations.front().seq, kSessions + 2 - s.registrations.size());
  EXPECT_EQ(server.RegisterCount(1), kSessions / 2 + 1);
}

// The demo's video: the relay pulls the simulated camera (RTSP over TCP, the camera's address
// without a path, any local RTP port), the operator side writes it to its video port, and ffmpeg
// decodes it there from the session description scripts/demo writes for its player.
TEST_F(FakeCloudRelayTest, TheSimulatedCamerasVideoPlaysOnTheOperatorsPort) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  UDPPeer drone, gcs;
  const quint16 video = FreeVideoPort();
  ASSERT_NE(video, 0);
  FakeCloudRelayOptions opts;
  opts.video_ports = {video};
  FakeCloudRelay relay(model_, opts);
  RunnerThread camera;
  const std::string cameraAddr = StartCamera(camera);
  ASSERT_FALSE(cameraAddr.empty()) << camera.Err();

  const QString sdp = DemoSDP(video);
  FFmpegRTPDecoder player;
  QString err;
  ASSERT_TRUE(player.Start(sdp, video, &err)) << err.toStdString();

  Result<serverapi::ConnectionInfo> info = Info("dep_north_tower_01");
  ASSERT_TRUE(info.has_value());
  const Session session = Decode(*info);
  proxyrun::Config rc = RelayConfig(session, drone.Port());
  rc.AutoPullVideo = true;
  rc.AutoPullTransport = "tcp";
  rc.DroneRTSP = cameraAddr;
  EnginePair engines;  // until the end of the scope
  engines.Start({rc, ClientConfig(session, FreeUDPPort(), gcs.Port())});
  EXPECT_TRUE(WaitUntil([&] { return player.FramesSoFar() >= 30; }, 60000))
      << player.FramesSoFar() << " frames; video requests " << relay.Server().VideoStats().requests
      << ", refused " << relay.Server().VideoStats().refused << ", to client "
      << relay.Server().VideoStats().to_client << "\n"
      << player.Stderr().toStdString();
  player.Stop(5000, 200);
}

// The demo's RTSP path: a ground station plays rtsp://<operator's RTSP listener>/stream. Its
// connection gets a kind-4 tunnel on the operator side paired with a kind-3 tunnel on the drone
// side, its SETUP ports their own RTP tunnels; the relay's camera pull stands down meanwhile and
// goes on to the operator's video port afterwards.
TEST_F(FakeCloudRelayTest, TheOperatorsRTSPListenerServesTheSimulatedCamera) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  UDPPeer drone, gcs;
  const quint16 video = FreeVideoPort();
  ASSERT_NE(video, 0);
  FakeCloudRelayOptions opts;
  opts.video_ports = {video};
  FakeCloudRelay relay(model_, opts);
  RunnerThread camera;
  const std::string cameraAddr = StartCamera(camera);
  ASSERT_FALSE(cameraAddr.empty()) << camera.Err();
  const QString sdp = DemoSDP(video);
  FFmpegRTPDecoder player;
  QString err;
  ASSERT_TRUE(player.Start(sdp, video, &err)) << err.toStdString();

  Result<serverapi::ConnectionInfo> info = Info("dep_north_tower_01");
  ASSERT_TRUE(info.has_value());
  const Session session = Decode(*info);
  proxyrun::Config rc = RelayConfig(session, drone.Port());
  rc.AutoPullVideo = true;
  rc.AutoPullTransport = "tcp";
  rc.DroneRTSP = cameraAddr;
  clientrun::Config cc = ClientConfig(session, FreeUDPPort(), gcs.Port());
  const quint16 listen = FreeTCPPort();
  cc.RTSPListen = Loopback(listen);
  EnginePair engines;  // until the end of the scope
  engines.Start({rc, cc});
  FakeRelayServer& server = relay.Server();
  auto counts = [&] {
    const FakeRTSPStats r = server.RTSPStats();
    const FakeVideoStats v = server.VideoStats();
    return "rtsp requests " + std::to_string(r.requests) + ", relay tunnels " +
           std::to_string(r.relay_tunnels) + ", pairs " + std::to_string(r.pairs) +
           "; video requests " + std::to_string(v.requests) + ", refused " +
           std::to_string(v.refused) + ", to client " + std::to_string(v.to_client) +
           "; pulled frames " + std::to_string(player.FramesSoFar());
  };
  ASSERT_TRUE(WaitUntil([&] { return player.FramesSoFar() >= 30; }, 60000)) << counts();

  const QString url = QString("rtsp://127.0.0.1:%1/stream").arg(listen);
  std::size_t pairs = 0;
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    auto play = FFmpegRTSPPlay(url, transport, 60, 60000);
    EXPECT_EQ(play.exit_code, 0) << play.err.toStdString() << counts();
    EXPECT_GE(play.frames, 60u) << play.err.toStdString() << counts();
    EXPECT_GT(server.RTSPStats().pairs, pairs) << "a pairing of its own";
    pairs = server.RTSPStats().pairs;
  }
  // The camera pull resumes and its packets reach the operator's side again. Counted at the
  // relay, not by the player: the resumed pull is a new RTP session (new SSRC and numbering),
  // which ffmpeg's RTP demuxer may not follow once it locked on to the first one.
  const std::size_t before = server.VideoStats().to_client;
  EXPECT_TRUE(WaitUntil([&] { return server.VideoStats().to_client >= before + 300; }, 60000)) << counts();
  player.Stop(5000, 200);
}

}  // namespace
}  // namespace quibo::testsupport::fake_cloud_relay_test
