// Drone to ground station through the relay engine, the fake server in bridging mode and the
// client engine, with plain UDP sockets as drone and ground-control program.

#include <QNetworkDatagram>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client_fixture.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_wire.h"
#include "support/tools.h"

namespace quibo::clientrun::testing {
namespace {

using std::chrono::milliseconds;
using testsupport::WaitUntil;

constexpr std::uint32_t kBridgeSession = 0x00C0FFEE;

struct Peer {
  Peer() { EXPECT_TRUE(sock.bind(QHostAddress(QHostAddress::LocalHost), 0)); }
  quint16 port() const { return sock.localPort(); }
  void send(const Bytes& b, quint16 to) {
    sock.writeDatagram(reinterpret_cast<const char*>(b.data()), static_cast<qint64>(b.size()),
                       QHostAddress(QHostAddress::LocalHost), to);
  }
  // Reads until want arrives (other datagrams, such as heartbeats, are skipped).
  bool receive(const Bytes& want, int ms = 3000) {
    return WaitUntil(
        [&] {
          while (sock.hasPendingDatagrams()) {
            QByteArray d = sock.receiveDatagram().data();
            if (Bytes(d.begin(), d.end()) == want) return true;
          }
          return false;
        },
        ms);
  }
  QUdpSocket sock;
};

// An engine's Start on a thread of its own.
struct EngineThread {
  template <typename F>
  explicit EngineThread(F run) : thread(QThread::create(std::move(run))) {
    thread->start();
  }
  ~EngineThread() { thread->wait(); }
  std::unique_ptr<QThread> thread;
};

// The drone side of a bridge test: short keepalive and silence periods, no recording.
proxyrun::Config droneSide(const std::string& relayAddr, quint16 relayListen, quint16 dronePort) {
  proxyrun::Config pcfg;
  pcfg.RelayAddr = relayAddr;
  pcfg.SessionID = kBridgeSession;
  pcfg.APIKey = kKey;
  pcfg.MavlinkListen = "127.0.0.1:" + std::to_string(relayListen);
  pcfg.DroneMavlink = "127.0.0.1:" + std::to_string(dronePort);
  pcfg.NoRecording = true;
  pcfg.periods.keepalive = milliseconds(30);
  pcfg.periods.silence = milliseconds(300);
  pcfg.periods.first_backoff = milliseconds(20);
  pcfg.periods.reconnect_pause = milliseconds(20);
  return pcfg;
}

// The operator side of a bridge test: its ground-station endpoint and ground station, the RTSP
// listener on a port the system picks, a short keepalive; each test sets its other periods.
Config operatorSide(const std::string& relayAddr, quint16 endpoint, quint16 gcsPort) {
  Config ccfg;
  ccfg.RelayAddr = relayAddr;
  ccfg.SessionID = kBridgeSession;
  ccfg.APIKey = kKey;
  ccfg.MavlinkListen = "127.0.0.1:" + std::to_string(endpoint);
  ccfg.GCSMavlink = "127.0.0.1:" + std::to_string(gcsPort);
  ccfg.RTSPListen = "127.0.0.1:0";  // the listener binds: no fixed port
  ccfg.periods.keepalive = milliseconds(30);
  return ccfg;
}

TEST(Bridge, DroneAndGroundStationTalkThroughRelayServerAndClient) {
  clilog::CaptureSink log;
  FakeRelayServer server;
  server.SetSessionKey(kBridgeSession, kKey);
  server.EnableBridge();
  Peer drone;
  Peer gcs;
  const quint16 relayListen = freeUDPPort();
  const quint16 endpoint = freeUDPPort();
  const std::string relayAddr = "127.0.0.1:" + std::to_string(server.Port());

  proxyrun::Config pcfg = droneSide(relayAddr, relayListen, drone.port());

  Config ccfg = operatorSide(relayAddr, endpoint, gcs.port());
  ccfg.periods.silence = milliseconds(300);
  ccfg.periods.first_backoff = milliseconds(20);
  ccfg.periods.reconnect_pause = milliseconds(20);

  auto relayScope = Scope::NewRoot();
  auto clientScope = Scope::NewRoot();
  std::atomic<bool> relayOK{false}, clientOK{false};
  {
    EngineThread relay([&] { relayOK = proxyrun::Start(relayScope, pcfg).has_value(); });
    EngineThread client([&] { clientOK = Start(clientScope, ccfg).has_value(); });
    ASSERT_TRUE(server.WaitForTunnelRegistered(1, 1));
    ASSERT_TRUE(server.WaitForTunnelRegistered(2, 1));

    // Telemetry reaches the ground station before it has sent anything; its command reaches
    // the drone and the answer returns, all unchanged.
    auto exchange = [&](std::uint8_t round) {
      const Bytes telemetry{0xFD, 0x1C, 0, 0, round, 1, 1, 30, 0, 0, 9, 8, 7, 6, 5};
      bool arrived = false;
      for (int i = 0; i < 40 && !arrived; ++i) {
        drone.send(telemetry, relayListen);
        arrived = gcs.receive(telemetry, 100);
      }
      EXPECT_TRUE(arrived) << int(round);
      const Bytes command{0xFD, 0x21, 0, 0, round, 255, 190, 76, 0, 0, 1, 2, 3, 4};
      gcs.send(command, endpoint);
      EXPECT_TRUE(drone.receive(command)) << int(round);
      const Bytes ack{0xFD, 0x03, 0, 0, round, 1, 1, 77, 0, 0, 0x90, 0x01, 0};
      drone.send(ack, relayListen);
      EXPECT_TRUE(gcs.receive(ack)) << int(round);
    };
    exchange(1);

    // The server goes away and comes back on the same ports: both engines fall silent on it,
    // register again, get their tunnels back, and traffic resumes.
    // The gap gives both control sockets refusals for their keepalives (several keepalive
    // periods); they must read on: a PING from the returned server to each engine's current
    // control port, before either has timed out, is answered from that port.
    std::map<std::uint8_t, quint16> controlPort;
    for (const auto& r : server.State().registrations) controlPort[r.role] = r.port;
    ASSERT_EQ(controlPort.size(), 2u);
    log.Clear();
    server.Down();
    QTest::qWait(100);
    ASSERT_TRUE(server.Up());
    const Bytes ping{0, 7, 0, 0, 0, 0, 0, 0, 0, 42};
    for (const auto& [role, port] : controlPort) {
      ASSERT_TRUE(server.SendTo(testsupport::BuildFakeEnvelope(22, kBridgeSession, 0, ping),
                                server.Address(), port));
    }
    for (const auto& [role, port] : controlPort) {
      const quint16 from = port;
      EXPECT_TRUE(server.WaitFor([from](auto& all) {
        for (const auto& d : OfType(all, 6)) {
          if (d.sender_port == from) return true;
        }
        return false;
      })) << "no PONG from the control socket of role " << int(role);
    }
    int refusals = 0;
    for (const auto& m : log.Messages()) refusals += m.rfind("Control read error: ", 0) == 0;
    EXPECT_GE(refusals, 2);
    ASSERT_TRUE(server.WaitForRegisterCount(1, 2, 10000));
    ASSERT_TRUE(server.WaitForRegisterCount(2, 2, 10000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(1, 1, 10000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(2, 1, 10000));
    exchange(2);
    int timeouts = 0;
    for (const auto& m : log.Messages()) timeouts += m == "Server timeout, reconnecting...";
    EXPECT_EQ(timeouts, 2);  // one per engine

    relayScope->Cancel();
    clientScope->Cancel();
  }
  EXPECT_TRUE(relayOK);
  EXPECT_TRUE(clientOK);
  // One goodbye from each engine.
  ASSERT_TRUE(server.WaitFor([](auto& all) { return OfType(all, 7).size() >= 2; }));
  QTest::qWait(50);
  auto byes = OfType(server.Datagrams(), 7);
  EXPECT_EQ(byes.size(), 2u);
  if (byes.size() == 2) {
    EXPECT_NE(byes[0].sender_port, byes[1].sender_port);
  }
}

// The drone side vanishes without a goodbye (its program closed, its network gone) while the
// relay server keeps saying it is up: within the watchdog period the operator side's snapshots
// say reconnecting, also after it registered again and heard "peer up", and once the drone side
// is back they say relaying again and the telemetry flows.
TEST(Bridge, AVanishedDroneSideIsReconnectingOnTheOperatorSideUntilItReturns) {
  FakeRelayServer server;
  server.SetSessionKey(kBridgeSession, kKey);
  server.EnableBridge();
  Peer drone;
  Peer gcs;
  const quint16 relayListen = freeUDPPort();
  const std::string relayAddr = "127.0.0.1:" + std::to_string(server.Port());

  proxyrun::Config pcfg = droneSide(relayAddr, relayListen, drone.port());

  Config ccfg = operatorSide(relayAddr, freeUDPPort(), gcs.port());
  ccfg.periods.silence = milliseconds(600);
  ccfg.periods.first_backoff = milliseconds(20);
  ccfg.periods.reconnect_pause = milliseconds(20);
  ccfg.periods.tunnel_check = milliseconds(20);
  ccfg.periods.tunnel_timeout = milliseconds(300);
  ccfg.periods.status_emit = milliseconds(20);
  std::mutex mu;
  std::vector<ClientStatus> snaps;
  ccfg.OnStatus = [&](ClientStatus s) {
    std::lock_guard lock(mu);
    snaps.push_back(std::move(s));
  };
  // Waits for a snapshot from index `from` on; its index, or -1.
  auto waitFor = [&](const std::function<bool(const ClientStatus&)>& pred, std::size_t from) {
    int found = -1;
    WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          for (std::size_t i = from; i < snaps.size(); ++i) {
            if (pred(snaps[i])) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        20000);
    return found;
  };
  auto relaying = [](const ClientStatus& s) {
    return s.Server.Connected && s.Server.PeerStatus == "up" && !s.Server.Reconnecting;
  };

  const Bytes telemetry{0xFD, 0x09, 0, 0, 1, 1, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout, [&] { drone.send(telemetry, relayListen); });
  feed.start(20);

  auto relayScope = Scope::NewRoot();
  auto clientScope = Scope::NewRoot();
  std::atomic<bool> relayOK{false}, clientOK{false};
  {
    EngineThread relay([&] { relayOK = proxyrun::Start(relayScope, pcfg).has_value(); });
    EngineThread client([&] { clientOK = Start(clientScope, ccfg).has_value(); });
    ASSERT_TRUE(gcs.receive(telemetry, 20000));
    const int up = waitFor(relaying, 0);
    ASSERT_GE(up, 0);

    server.SetVanished(testsupport::fakewire::RoleProxy, true);
    const int quiet = waitFor([](const ClientStatus& s) { return s.Server.Reconnecting; },
                              static_cast<std::size_t>(up));
    ASSERT_GE(quiet, 0);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(snaps[static_cast<std::size_t>(quiet)].Server.Reason, "no activity for 300ms");
    }
    // The next generation registers, is paired with the stale registration and hears "peer up":
    // still reconnecting.
    const std::size_t regs = server.RegisterCount(testsupport::fakewire::RoleClient);
    ASSERT_TRUE(server.WaitForRegisterCount(testsupport::fakewire::RoleClient, regs + 1, 20000));
    ASSERT_GE(waitFor(
                  [](const ClientStatus& s) {
                    return s.Server.Connected && s.Server.PeerStatus == "up" &&
                           s.Server.Reconnecting;
                  },
                  static_cast<std::size_t>(quiet)),
              0);
    std::size_t back = 0;
    {
      std::lock_guard lock(mu);
      for (std::size_t i = static_cast<std::size_t>(quiet); i < snaps.size(); ++i) {
        EXPECT_FALSE(relaying(snaps[i])) << i;
      }
      back = snaps.size();
    }
    // What the drone side sends meanwhile is lost on its way, its REGISTERs too. Its own silence
    // period ends about when the operator side's does, so its first lost REGISTER may come after
    // the operator side has re-registered: wait for it before the drone side returns.
    auto lostRegisters = [](const testsupport::FakeRelayState& st) {
      std::size_t n = 0;
      for (const FakeDatagram& d : st.dropped) {
        n += d.header.valid && d.header.type == testsupport::fakewire::TypeRegister;
      }
      return n;
    };
    EXPECT_TRUE(server.WaitForState(
        [&](const testsupport::FakeRelayState& st) { return lostRegisters(st) >= 1; }, 20000))
        << "dropped datagrams: " << server.Dropped().size();

    server.SetVanished(testsupport::fakewire::RoleProxy, false);
    EXPECT_GE(waitFor(relaying, back), 0);
    while (gcs.sock.hasPendingDatagrams()) gcs.sock.receiveDatagram();
    EXPECT_TRUE(gcs.receive(telemetry, 20000));

    relayScope->Cancel();
    clientScope->Cancel();
  }
  EXPECT_TRUE(relayOK);
  EXPECT_TRUE(clientOK);
}

// The server restarts or stays down for a while, with the silence limit out of reach on both
// sides: the refusals of each engine's control socket end its generation, the generations that
// register into the outage are refused in turn, and once the server is back both register
// again and telemetry and commands flow both ways.
struct OutageCase {
  const char* name;
  int refusedGenerations;  // "Server timeout" lines (both engines) before the server is back
};

class BridgeOutage : public ::testing::TestWithParam<OutageCase> {};

// The log lines and, for the refusals, which engine thread logged them. Every line as logged:
// the output would otherwise see repeats of one line within a second as one count line.
struct ThreadLog {
  ThreadLog() {
    collapse = clilog::CollapseRepeats(false);
    previous = clilog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      if (line.find("Control read error: ") != std::string_view::npos) {
        refusedOn.insert(QThread::currentThread());
      }
    });
  }
  ~ThreadLog() {
    clilog::SetOutput(previous);
    clilog::CollapseRepeats(collapse);
  }
  int count(const std::string& message) const {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) {
      n += l.size() >= message.size() && l.compare(l.size() - message.size(), message.size(),
                                                   message) == 0;
    }
    return n;
  }
  bool refused(QThread* t) const {
    std::lock_guard lock(mu);
    return refusedOn.count(t) > 0;
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::set<QThread*> refusedOn;
  clilog::Output previous;
  bool collapse = true;
};

TEST_P(BridgeOutage, MAVLinkFlowsAgainOnceTheServerIsBack) {
  const OutageCase c = GetParam();
  ThreadLog log;
  FakeRelayServer server;
  server.SetSessionKey(kBridgeSession, kKey);
  server.EnableBridge();
  Peer drone;
  Peer gcs;
  const quint16 relayListen = freeUDPPort();
  const quint16 endpoint = freeUDPPort();
  const std::string relayAddr = "127.0.0.1:" + std::to_string(server.Port());

  proxyrun::Config pcfg = droneSide(relayAddr, relayListen, drone.port());
  pcfg.periods.silence = std::chrono::minutes(10);
  pcfg.periods.refused = milliseconds(150);
  pcfg.periods.max_backoff = milliseconds(80);
  Config ccfg = operatorSide(relayAddr, endpoint, gcs.port());
  ccfg.periods.silence = std::chrono::minutes(10);
  ccfg.periods.refused = milliseconds(150);
  ccfg.periods.tunnel_timeout = std::chrono::minutes(10);  // only the refusals end a generation
  ccfg.periods.first_backoff = milliseconds(20);
  ccfg.periods.max_backoff = milliseconds(80);
  ccfg.periods.reconnect_pause = milliseconds(20);

  auto exchange = [&](std::uint8_t round) {
    const Bytes telemetry{0xFD, 0x1C, 0, 0, round, 1, 1, 30, 0, 0, 9, 8, 7, 6, 5};
    bool arrived = false;
    for (int i = 0; i < 200 && !arrived; ++i) {
      drone.send(telemetry, relayListen);
      arrived = gcs.receive(telemetry, 100);
    }
    EXPECT_TRUE(arrived) << "no telemetry at the ground station in round " << int(round);
    const Bytes command{0xFD, 0x21, 0, 0, round, 255, 190, 76, 0, 0, 1, 2, 3, 4};
    gcs.send(command, endpoint);
    EXPECT_TRUE(drone.receive(command, 10000)) << int(round);
  };
  auto countLines = [&](const std::string& line) { return log.count(line); };

  auto relayScope = Scope::NewRoot();
  auto clientScope = Scope::NewRoot();
  std::atomic<bool> relayOK{false}, clientOK{false};
  {
    EngineThread relay([&] { relayOK = proxyrun::Start(relayScope, pcfg).has_value(); });
    EngineThread client([&] { clientOK = Start(clientScope, ccfg).has_value(); });
    // Both sessions stop before their threads are joined, also after a failed ASSERT.
    std::shared_ptr<void> stopBoth(nullptr, [&](void*) {
      relayScope->Cancel();
      clientScope->Cancel();
    });
    ASSERT_TRUE(server.WaitForTunnelRegistered(1, 1, 20000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(2, 1, 20000));
    exchange(1);

    // The ground station keeps talking, so the client's control socket meets the refusals too.
    std::uint8_t beat = 0;
    QTimer gcsBeat;
    QObject::connect(&gcsBeat, &QTimer::timeout, [&] {
      gcs.send(Bytes{0xFD, 0x09, 0, 0, beat++, 255, 190, 0, 0, 0, 0, 0, 0, 0}, endpoint);
    });
    gcsBeat.start(20);
    const std::size_t relayRegs = server.RegisterCount(1);
    const std::size_t clientRegs = server.RegisterCount(2);
    const int timeoutsBefore = countLines("Server timeout, reconnecting...");
    ASSERT_EQ(timeoutsBefore, 0);
    server.Down();
    if (c.refusedGenerations == 0) {
      // Back as soon as both engines met a refusal.
      ASSERT_TRUE(WaitUntil(
          [&] { return log.refused(relay.thread.get()) && log.refused(client.thread.get()); },
          20000))
          << "relay refused: " << log.refused(relay.thread.get())
          << ", client refused: " << log.refused(client.thread.get());
    } else {
      ASSERT_TRUE(WaitUntil(
          [&] { return countLines("Server timeout, reconnecting...") >= c.refusedGenerations; },
          20000))
          << "the refusals did not end the generations while the server was down";
    }
    ASSERT_TRUE(server.Up());

    ASSERT_TRUE(server.WaitForRegisterCount(1, relayRegs + 1, 20000));
    ASSERT_TRUE(server.WaitForRegisterCount(2, clientRegs + 1, 20000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(1, 1, 20000));
    ASSERT_TRUE(server.WaitForTunnelRegistered(2, 1, 20000));
    exchange(2);
    EXPECT_GE(countLines("Server timeout, reconnecting..."), std::max(2, c.refusedGenerations));

    relayScope->Cancel();
    clientScope->Cancel();
  }
  EXPECT_TRUE(relayOK);
  EXPECT_TRUE(clientOK);
}

INSTANTIATE_TEST_SUITE_P(Server, BridgeOutage,
                         ::testing::Values(OutageCase{"RestartedAtOnce", 0},
                                           OutageCase{"DownForAWhile", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quibo::clientrun::testing
