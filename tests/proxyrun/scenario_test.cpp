// Relay MAVLink through the fake server: a node-mavlink drone on one side, the fake relay server
// on the other, the whole relay engine between them on its own thread.

#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/scope.h"
#include "clilog/clilog.h"
#include "mavlink/mavlink.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/status.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/mavlink_drone.h"
#include "support/mavlink_frames.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::proxyrun::scenario_test {
namespace {

using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::FakeRelayServer;
using testsupport::Logged;
using testsupport::OfType;
using testsupport::MavlinkDrone;

constexpr std::uint32_t kSession = 0x00C0FFEE;

Bytes FromHex(const QString& hex) {
  QByteArray b = QByteArray::fromHex(hex.toLatin1());
  return Bytes(b.begin(), b.end());
}

// Builds the payload of the type 17 message that opens a tunnel: the id in bytes 0-1, 1 in byte 2,
// 14550 in bytes 3-4, 0 in bytes 5-6, the target's length in byte 7 and its text from byte 8. For
// "@mavlink" that is 8 + 8 = 16 bytes. The length has a single byte, so a target may have at most
// 255 characters.
Bytes OpenMavlink(std::uint16_t id) {
  const std::string target = "@mavlink";
  Bytes p(8 + target.size());
  PutU16(p.data(), id);
  p[2] = 1;
  PutU16(p.data() + 3, 14550);
  PutU16(p.data() + 5, 0);
  p[7] = static_cast<std::uint8_t>(target.size());
  std::copy(target.begin(), target.end(), p.begin() + 8);
  return p;
}

// Tunnel-1 payloads the relay carried to the server.
std::vector<Bytes> TunnelPayloads(const std::vector<FakeDatagram>& all) {
  std::vector<Bytes> out;
  for (const auto& d : OfType(all, 48, 1)) out.push_back(d.header.payload);
  return out;
}

bool HasPayload(const std::vector<FakeDatagram>& all, const Bytes& want) {
  for (const auto& p : TunnelPayloads(all)) {
    if (p == want) return true;
  }
  return false;
}

// A payload counts if it parses, has the id and its checksum holds too, so a damaged frame with
// the right message id is passed over.
bool CarriesMsg(const std::vector<FakeDatagram>& all, std::uint32_t msgid) {
  for (const auto& p : TunnelPayloads(all)) {
    auto m = mavlink::Parse(p);
    if (m && m->MsgID == msgid && testsupport::ChecksumValid(p)) return true;
  }
  return false;
}

TEST(RelayScenario, RelayMavlinkThroughTheFakeServer) {
  QUIBO_REQUIRE_DRONE();
  clilog::CaptureSink log;
  FakeRelayServer server;
  // Cleared before the silence phase, so that the second registration is answered without peer-up
  // and without a tunnel. The later check for peer status "unknown" and zero counters depends on
  // that.
  std::atomic<bool> openTunnels{true};
  server.SetReplyRule([&](const FakeDatagram& in) -> std::vector<Bytes> {
    if (!in.header.valid) return {};
    if (in.header.type == 1) {  // REGISTER
      std::vector<Bytes> out{BuildFakeEnvelope(16, kSession, 0)};
      if (openTunnels) {
        out.push_back(BuildFakeEnvelope(19, kSession, 0, Bytes{1}));  // peer up
        out.push_back(BuildFakeEnvelope(17, kSession, 0, OpenMavlink(1)));
      }
      return out;
    }
    // Without these answers the relay would hear nothing between commands and run into its 800 ms
    // silence limit.
    if (in.header.type == 4) return {BuildFakeEnvelope(21, kSession, 0)};  // keepalive ack
    return {};
  });

  const std::uint16_t listen = testsupport::FreeUDPPort();
  MavlinkDrone drone;
  ASSERT_TRUE(drone.Start(QString("127.0.0.1:%1").arg(listen), 0, 200)) << drone.Error().toStdString();

  std::mutex mu;
  std::vector<ProxyStatus> snaps;
  Config cfg;
  cfg.RelayAddr = "127.0.0.1:" + std::to_string(server.Port());
  cfg.SessionID = kSession;
  cfg.APIKey = "scenario-key";
  cfg.MavlinkListen = "127.0.0.1:" + std::to_string(listen);
  cfg.DroneMavlink = drone.HostPort().toStdString();
  cfg.MavlinkLog = "none";
  cfg.periods.keepalive = std::chrono::milliseconds(100);
  // Eight keepalive periods fit into the silence limit, so one late answer does not end the
  // generation, while a silent server is still noticed soon.
  cfg.periods.silence = std::chrono::milliseconds(800);
  cfg.periods.reconnect_pause = std::chrono::milliseconds(100);
  cfg.periods.heartbeat = std::chrono::milliseconds(100);
  cfg.periods.status_emit = std::chrono::milliseconds(100);
  cfg.periods.mavlink_stats = std::chrono::milliseconds(200);
  cfg.OnStatus = [&](ProxyStatus s) {
    std::lock_guard lock(mu);
    snaps.push_back(std::move(s));
  };
  auto snapshots = [&] {
    std::lock_guard lock(mu);
    return snaps;
  };
  ScopePtr scope = Scope::NewRoot();
  std::atomic<bool> returned{false};
  std::unique_ptr<QThread> engine(QThread::create([&] {
    EXPECT_TRUE(Start(scope, cfg).has_value());
    returned = true;
  }));
  engine->start();

  ASSERT_TRUE(server.WaitFor([](auto& all) { return !OfType(all, 2).empty(); }, 10000));

  // Drone frames reach the server byte for byte.
  ASSERT_TRUE(drone.Send("attitude"));
  ASSERT_TRUE(drone.WaitForCount("sent", 1));
  // The expected bytes come from the drone's own report of what it sent, so the test needs no
  // knowledge of the frame's sequence number or checksum.
  const Bytes attitude = FromHex(drone.Events("sent").at(0).json["hex"].toString());
  ASSERT_TRUE(server.WaitFor([&](auto& all) { return HasPayload(all, attitude); }, 10000));
  ASSERT_TRUE(server.WaitFor([&](auto& all) { return CarriesMsg(all, 0); }));  // drone heartbeat

  // The server's COMMAND_LONG reaches the drone; its ACK comes back.
  const Bytes cmd = testsupport::CommandLong(400, 1);
  ASSERT_TRUE(server.Reply(BuildFakeEnvelope(48, kSession, 1, cmd)));
  ASSERT_TRUE(drone.WaitFor([&] {
    for (const auto& f : drone.Frames()) {
      // The id alone would also accept a command the relay had rebuilt; equal bytes show that it
      // was passed through unchanged.
      if (f.msgid == mavlink::MsgCommandLong && f.bytes == cmd) return true;
    }
    return false;
  }));
  ASSERT_TRUE(server.WaitFor([&](auto& all) { return CarriesMsg(all, mavlink::MsgCommandAck); }));

  // Only valid ground-station heartbeats, each one number higher.
  ASSERT_TRUE(drone.WaitFor([&] { return drone.GcsHeartbeatSeqs().size() >= 3; }));
  EXPECT_EQ(drone.BadCrcCount(), 0);
  auto seqs = drone.GcsHeartbeatSeqs();
  // Sequence numbers wrap at one byte: after 255 comes (255 + 1) % 256 = 0. A lost, repeated or
  // reordered heartbeat breaks the chain.
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], (seqs[i - 1] + 1) % 256);

  ASSERT_TRUE(QTest::qWaitFor([&] {
    auto s = snapshots();
    return !s.empty() && s.back().Server.PeerStatus == "up" && s.back().MAVLink.ToServer > 0;
  }, 5000));

  // The statistics line names the drone by the address its datagrams came from.
  const std::string statsLine = "[MAVLink] to=";
  const std::string droneSuffix = " drone=" + drone.HostPort().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (const auto& m : log.Messages()) {
      // rfind with position 0 tests for a prefix. Lines with a zero count are skipped; the space
      // after the 0 ends the number. The size test must precede the subtraction, which would wrap
      // around for a line shorter than the suffix.
      if (m.rfind(statsLine, 0) == 0 && m.rfind("[MAVLink] to=0 ", 0) != 0 &&
          m.size() > droneSuffix.size() &&
          m.compare(m.size() - droneSuffix.size(), droneSuffix.size(), droneSuffix) == 0) {
        return true;
      }
    }
    return false;
  }, 5000));

  // Silence: the relay gives up on this generation and registers again; the new generation
  // starts from peer "unknown" and zero counters, and traffic resumes once the tunnel is back.
  openTunnels = false;
  server.SetSilent(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Logged(log, "Server timeout, reconnecting..."); },
                              10000));
  // Taken while the server is still silent. The snapshot at index before is then the first one
  // after this point; with an earlier count it could belong to the old generation, which had peer
  // "up" and non-zero counters.
  const std::size_t before = snapshots().size();
  const std::size_t registersBefore = OfType(server.Datagrams(), 1).size();
  server.SetSilent(false);
  ASSERT_TRUE(server.WaitFor(
      [&](auto& all) { return OfType(all, 1).size() > registersBefore; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    auto s = snapshots();
    return s.size() > before && s.back().Server.Connected;
  }, 5000));
  {
    auto s = snapshots();
    const ProxyStatus& first = s.at(before);
    EXPECT_EQ(first.Server.PeerStatus, "unknown");
    EXPECT_EQ(first.MAVLink.ToServer, 0u);
    EXPECT_EQ(first.MAVLink.FromServer, 0u);
  }
  // Drops the heartbeats and the ACK of the first generation, which would otherwise satisfy the
  // waits below at once.
  server.Clear();
  ASSERT_TRUE(server.Reply(BuildFakeEnvelope(17, kSession, 0, OpenMavlink(1))));
  ASSERT_TRUE(server.WaitFor([&](auto& all) { return CarriesMsg(all, 0); }, 10000));
  const Bytes cmd2 = testsupport::CommandLong(401, 2);
  ASSERT_TRUE(server.Reply(BuildFakeEnvelope(48, kSession, 1, cmd2)));
  ASSERT_TRUE(server.WaitFor([&](auto& all) { return CarriesMsg(all, mavlink::MsgCommandAck); }));

  // Stop: exactly one 10-byte goodbye.
  server.Clear();
  // Cancelling makes Start return, and the join has to come before the test ends: OnStatus and the
  // thread body use snaps, mu and returned on this stack.
  scope->Cancel();
  engine->wait();
  EXPECT_TRUE(returned);
  // Leaves time for a second goodbye to arrive, since the count below must be exactly one.
  QTest::qWait(200);
  auto byes = OfType(server.Datagrams(), 7);
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0].bytes.size(), 10u);
  const std::size_t after = snapshots().size();
  // Three status periods of 100 ms: an emitter still running would have added snapshots by then.
  QTest::qWait(300);
  EXPECT_EQ(snapshots().size(), after);  // nothing after Start returned
}

}  // namespace
}  // namespace quibo::proxyrun::scenario_test
