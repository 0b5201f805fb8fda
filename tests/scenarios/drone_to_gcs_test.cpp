// Drone to ground station through relay, server and client: a node-mavlink drone, the relay
// engine, the fake relay server in bridging mode, the client engine on free local ports (the
// shell's defaults, 14551 and 14550, may belong to a ground station on the test machine), and a
// plain UDP socket as the ground-control program.

#include <QByteArray>
#include <QString>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/scope.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "mavlink/mavlink.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/mavlink_drone.h"
#include "support/mavlink_frames.h"
#include "support/rtsp_session.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::drone_to_gcs_test {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeDatagram;
using testsupport::FakeRegistration;
using testsupport::FakeRelayServer;
using testsupport::MavlinkDrone;
using testsupport::UDPPeer;
namespace fakewire = testsupport::fakewire;

constexpr std::uint32_t kSession = 0x5CE0A210;
const std::string kKey = "scenario-key";

Bytes FromHex(const QString& hex) {
  QByteArray b = QByteArray::fromHex(hex.toLatin1());
  return Bytes(b.begin(), b.end());
}

// Every datagram the drone reported sending: heartbeats, commanded frames and its answers.
std::set<Bytes> DroneSent(const MavlinkDrone& drone) {
  std::set<Bytes> out;
  for (const auto& e : drone.Events()) {
    if (e.kind == "heartbeat_sent" || e.kind == "sent" || e.kind == "ack_sent") {
      out.insert(FromHex(e.json["hex"].toString()));
    }
  }
  return out;
}

// A ground-station heartbeat (MAV_TYPE_GCS) from system 255. The relay sends the drone
// heartbeats of its own from the same system; this custom mode tells ours apart.
const Bytes kOurMode{0x51, 0x42, 0x47, 0x53};
Bytes GCSHeartbeat(std::uint8_t seq) {
  Bytes payload = kOurMode;
  AppendBytes(payload, Bytes{6, 8, 0xC0, 4, 3});
  return testsupport::Frame2(mavlink::MsgHeartbeat, seq, payload);
}

// Frames the drone got that our ground station sent: its commands and heartbeats.
bool FromOurGCS(const testsupport::DroneFrame& f) {
  if (f.msgid == mavlink::MsgCommandLong) return true;
  return f.msgid == mavlink::MsgHeartbeat && f.bytes.size() >= 14 &&
         std::equal(kOurMode.begin(), kOurMode.end(), f.bytes.begin() + 10);
}

// The COMMAND_ACK the drone sent for a command, if it did.
std::optional<Bytes> AckFor(const MavlinkDrone& drone, int command, std::size_t after) {
  auto acks = drone.Events("ack_sent");
  for (std::size_t i = after; i < acks.size(); ++i) {
    if (acks[i].json["command"].toInt() == command) return FromHex(acks[i].json["hex"].toString());
  }
  return std::nullopt;
}

bool Received(const UDPPeer& gcs, const Bytes& want, std::size_t from = 0) {
  const auto& got = gcs.Got();
  for (std::size_t i = from; i < got.size(); ++i) {
    if (got[i].bytes == want) return true;
  }
  return false;
}

// The last proven REGISTER of a role.
std::optional<FakeRegistration> LastRegistration(const FakeRelayServer& server, std::uint8_t role) {
  std::optional<FakeRegistration> last;
  for (const auto& r : server.Registrations()) {
    if (r.role == role && r.proven) last = r;
  }
  return last;
}

bool PongFrom(const std::vector<FakeDatagram>& all, quint16 port, std::uint16_t seq) {
  for (const auto& d : all) {
    if (d.header.valid && d.header.type == fakewire::TypePong && d.sender_port == port &&
        d.header.payload.size() >= 2 && GetU16(d.header.payload.data()) == seq) {
      return true;
    }
  }
  return false;
}

std::vector<FakeDatagram> OfType(const std::vector<FakeDatagram>& all, std::uint8_t type) {
  std::vector<FakeDatagram> out;
  for (const auto& d : all) {
    if (d.header.valid && d.header.type == type) out.push_back(d);
  }
  return out;
}

int CountLogged(const clilog::CaptureSink& log, const std::string& line) {
  const auto all = log.Messages();
  return static_cast<int>(std::count(all.begin(), all.end(), line));
}

// An engine's Start on a thread of its own, under its session scope. Leaving the block stops the
// session (a no-op once the test stopped it) and joins the thread, also after a failed ASSERT.
struct EngineThread {
  template <typename F>
  EngineThread(ScopePtr s, F run) : scope(std::move(s)), thread(QThread::create(std::move(run))) {
    thread->start();
  }
  ~EngineThread() {
    scope->Cancel();
    thread->wait();
  }
  ScopePtr scope;
  std::unique_ptr<QThread> thread;
};

// The session as both engines run it, with periods short enough for a test.
struct Session {
  proxyrun::Config relay;
  clientrun::Config client;
};

Session MakeSession(quint16 serverPort, quint16 relayListen, const QString& droneAddr,
                    quint16 endpointPort, quint16 gcsPort) {
  const std::string relayAddr = "127.0.0.1:" + std::to_string(serverPort);
  Session s;
  s.relay.RelayAddr = relayAddr;
  s.relay.SessionID = kSession;
  s.relay.APIKey = kKey;
  s.relay.MavlinkListen = "127.0.0.1:" + std::to_string(relayListen);
  s.relay.DroneMavlink = droneAddr.toStdString();
  s.relay.MavlinkLog = "none";
  s.relay.NoRecording = true;
  s.relay.periods.keepalive = milliseconds(100);
  s.relay.periods.silence = milliseconds(2000);
  s.relay.periods.first_backoff = milliseconds(100);
  s.relay.periods.reconnect_pause = milliseconds(100);
  s.relay.periods.heartbeat = milliseconds(200);

  // The shell's defaults for everything but the session itself and the local ports.
  s.client.RelayAddr = relayAddr;
  s.client.SessionID = kSession;
  s.client.APIKey = kKey;
  s.client.MavlinkListen = "127.0.0.1:" + std::to_string(endpointPort);
  s.client.GCSMavlink = "127.0.0.1:" + std::to_string(gcsPort);
  s.client.RTSPListen = "127.0.0.1:" + std::to_string(testsupport::FreeTCPPort());
  s.client.MavlinkLog = "none";
  s.client.RTPBuffer = milliseconds(100);
  s.client.NACKReorderWindow = milliseconds(75);
  s.client.FECPayloadType = 124;
  s.client.periods.keepalive = milliseconds(100);
  s.client.periods.silence = milliseconds(2000);
  s.client.periods.first_backoff = milliseconds(100);
  s.client.periods.reconnect_pause = milliseconds(100);
  return s;
}

TEST(DroneToGroundStation, ThroughRelayServerAndClientAcrossAServerRestart) {
  QUIBO_REQUIRE_DRONE();
  clilog::CaptureSink log;
  FakeRelayServer server;
  server.SetSessionKey(kSession, kKey);
  UDPPeer gcs(QHostAddress(QHostAddress::LocalHost), 0);
  ASSERT_TRUE(gcs.Bound());
  const quint16 kGCSPort = gcs.Port();
  const quint16 kEndpointPort = testsupport::FreeUDPPort();
  // kind 1 "@mavlink" on the relay, kind 2 endpoint -> ground station on the client
  testsupport::FakeBridgeConfig bridge;
  bridge.client_local_port = kEndpointPort;
  bridge.client_target = "127.0.0.1:" + std::to_string(kGCSPort);
  server.EnableBridge(bridge);
  std::set<Bytes> gcsSent;
  auto gcsSend = [&](const Bytes& b) {
    gcsSent.insert(b);
    return gcs.SendTo(b, kEndpointPort);
  };

  const quint16 relayListen = testsupport::FreeUDPPort();
  MavlinkDrone drone;
  ASSERT_TRUE(drone.Start(QString("127.0.0.1:%1").arg(relayListen), 0, 200))
      << drone.Error().toStdString();
  Session cfg = MakeSession(server.Port(), relayListen, drone.HostPort(), kEndpointPort, kGCSPort);

  ScopePtr relayScope = Scope::NewRoot();
  ScopePtr clientScope = Scope::NewRoot();
  std::atomic<bool> relayOK{false}, clientOK{false};
  std::optional<FakeRegistration> relayReg, clientReg;
  {
    EngineThread relay(relayScope,
                       [&] { relayOK = proxyrun::Start(relayScope, cfg.relay).has_value(); });
    EngineThread client(clientScope,
                        [&] { clientOK = clientrun::Start(clientScope, cfg.client).has_value(); });
    ASSERT_TRUE(server.WaitForTunnelRegistered(fakewire::RoleProxy, 1, 15000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(fakewire::RoleClient, 1, 15000));

    // Telemetry reaches the ground station before it has sent anything.
    ASSERT_TRUE(drone.WaitFor(
        [&] {
          for (const auto& d : gcs.Got()) {
            auto m = mavlink::Parse(d.bytes);
            if (m && m->MsgID == mavlink::MsgHeartbeat && m->SysID == 1) return true;
          }
          return false;
        },
        10000))
        << "no drone heartbeat at the ground station's 127.0.0.1:" << kGCSPort;
    ASSERT_TRUE(gcsSent.empty());
    ASSERT_TRUE(drone.Send("attitude"));
    ASSERT_TRUE(drone.WaitForCount("sent", 1));
    const Bytes attitude = FromHex(drone.Events("sent").back().json["hex"].toString());
    ASSERT_TRUE(drone.WaitFor([&] { return Received(gcs, attitude); }));
    for (const auto& d : gcs.Got()) EXPECT_EQ(d.fromPort, kEndpointPort);

    // The ground station's command reaches the drone unchanged; its answer comes back.
    auto command = [&](std::uint8_t seq) {
      const std::size_t acksBefore = drone.Events("ack_sent").size();
      const Bytes cmd = testsupport::CommandLong(400, seq);
      EXPECT_TRUE(gcsSend(cmd));
      auto delivered = [&] {
        for (const auto& f : drone.Frames()) {
          if (f.bytes == cmd && f.crcOk == true && f.command == 400) return true;
        }
        return false;
      };
      EXPECT_TRUE(drone.WaitFor(delivered))
          << "COMMAND_LONG " << int(seq) << " did not reach the drone";
      std::optional<Bytes> ack;
      EXPECT_TRUE(
          drone.WaitFor([&] { return (ack = AckFor(drone, 400, acksBefore)).has_value(); }));
      if (!ack) return;
      EXPECT_TRUE(drone.WaitFor([&] { return Received(gcs, *ack); }))
          << "COMMAND_ACK " << int(seq) << " did not return";
    };
    command(1);

    relayReg = LastRegistration(server, fakewire::RoleProxy);
    clientReg = LastRegistration(server, fakewire::RoleClient);
    ASSERT_TRUE(relayReg && clientReg);

    // The ground station keeps talking from here on, so both control sockets carry tunnel data
    // (and keepalives) into the gap.
    std::uint8_t hbSeq = 0;
    QTimer gcsBeat;
    QObject::connect(&gcsBeat, &QTimer::timeout, [&] { gcsSend(GCSHeartbeat(hbSeq++)); });
    gcsBeat.start(100);

    // The server goes away: every write of both engines meets a refusal.
    server.Down();
    QTest::qWait(600);
    ASSERT_TRUE(server.Up());

    // The refusals left both old control sockets open and reading: a PING to each is answered.
    server.SendTo(fakewire::Ping(kSession, 0x0101, 1), relayReg->host, relayReg->port);
    server.SendTo(fakewire::Ping(kSession, 0x0202, 2), clientReg->host, clientReg->port);
    EXPECT_TRUE(
        server.WaitFor([&](auto& all) { return PongFrom(all, relayReg->port, 0x0101); }, 1500))
        << "the relay's control socket stopped reading after refusals";
    EXPECT_TRUE(
        server.WaitFor([&](auto& all) { return PongFrom(all, clientReg->port, 0x0202); }, 1500))
        << "the client's control socket stopped reading after refusals";

    // The new server knows neither: both fall silent on it, register again and get their tunnels
    // back.
    ASSERT_TRUE(server.WaitForRegisterCount(fakewire::RoleProxy, 2, 15000));
    ASSERT_TRUE(server.WaitForRegisterCount(fakewire::RoleClient, 2, 15000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(fakewire::RoleProxy, 1, 15000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(fakewire::RoleClient, 1, 15000));
    EXPECT_EQ(CountLogged(log, "Server timeout, reconnecting..."), 2);  // one per engine
    const std::size_t droneSeen = drone.Frames().size();

    // Traffic resumes both ways.
    const std::size_t gcsSeen = gcs.Got().size();
    ASSERT_TRUE(drone.Send("global_position_int"));
    ASSERT_TRUE(drone.WaitFor([&] {
      for (const auto& e : drone.Events("sent")) {
        if (e.json["name"].toString() == "global_position_int" &&
            Received(gcs, FromHex(e.json["hex"].toString()), gcsSeen)) {
          return true;
        }
      }
      return false;
    })) << "no telemetry after the restart";
    command(2);
    EXPECT_TRUE(drone.WaitFor([&] {
      auto frames = drone.Frames();
      for (std::size_t i = droneSeen; i < frames.size(); ++i) {
        if (frames[i].msgid == mavlink::MsgHeartbeat && FromOurGCS(frames[i])) return true;
      }
      return false;
    })) << "no ground-station heartbeat reached the drone after the restart";
    gcsBeat.stop();

    relayReg = LastRegistration(server, fakewire::RoleProxy);
    clientReg = LastRegistration(server, fakewire::RoleClient);
    ASSERT_TRUE(relayReg && clientReg);
    server.Clear();
    relayScope->Cancel();
    clientScope->Cancel();
  }
  EXPECT_TRUE(relayOK);
  EXPECT_TRUE(clientOK);

  // Stop: one goodbye from each engine, from its current control socket.
  ASSERT_TRUE(
      server.WaitFor([](auto& all) { return OfType(all, fakewire::TypeDisconnect).size() >= 2; }));
  QTest::qWait(200);
  auto byes = OfType(server.Datagrams(), fakewire::TypeDisconnect);
  ASSERT_EQ(byes.size(), 2u);
  std::set<quint16> byePorts{byes[0].sender_port, byes[1].sender_port};
  EXPECT_EQ(byePorts, (std::set<quint16>{relayReg->port, clientReg->port}));
  for (const auto& b : byes) EXPECT_EQ(b.bytes.size(), 10u);
  EXPECT_TRUE(server.ProofFailures().empty());

  // Every frame arrived unchanged and CRC-valid: what the ground station got is byte for byte
  // what the drone sent, and the drone's frames from the ground station are the ones it sent.
  auto allReported = [&] {
    const std::set<Bytes> sent = DroneSent(drone);
    return std::all_of(gcs.Got().begin(), gcs.Got().end(),
                       [&](const auto& d) { return sent.count(d.bytes) == 1; });
  };
  drone.WaitFor(allReported, 3000);  // the drone's last reports may still be on their way
  const std::set<Bytes> sent = DroneSent(drone);
  for (const auto& d : gcs.Got()) {
    EXPECT_EQ(sent.count(d.bytes), 1u) << "a datagram the drone did not send reached the GCS";
    EXPECT_TRUE(testsupport::ChecksumValid(d.bytes));
  }
  EXPECT_EQ(drone.BadCrcCount(), 0);
  EXPECT_EQ(drone.Count("malformed"), 0);
  for (const auto& f : drone.Frames()) {
    if (FromOurGCS(f)) {
      EXPECT_EQ(gcsSent.count(f.bytes), 1u) << "altered on the way to the drone";
    }
  }
}

}  // namespace
}  // namespace quibo::drone_to_gcs_test
