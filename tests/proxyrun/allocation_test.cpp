// Once warm, MAVLink through the relay allocates nothing on the engine thread, either way: the
// drone's datagrams from the listener to the control socket, and the server's from the control
// socket through the tunnel's queue to the drone (served inline, written without building an
// address).

#include <QCoreApplication>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/udprelay.h"
#include "support/alloc_counter.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/raw_udp.h"
#include "support/tools.h"

QUIBO_COUNT_ALLOCATIONS()

namespace quibo::proxyrun {
namespace {

using testsupport::BuildFakeEnvelope;
using testsupport::FakeRelayServer;

constexpr std::uint32_t kSession = 0x0A110C8E;

// The drone: a plain socket, written and read without Qt.
struct RawDrone {
  testsupport::RawUDP sock;
  quint16 port = sock.Port();
  void send(const Bytes& d, quint16 p) const { sock.SendTo(p, d.data(), d.size()); }
  long tryRecv(std::uint8_t* buf, std::size_t n) const { return sock.TryRecv(buf, n); }
};

Bytes openMavlinkTunnel(std::uint16_t id) {
  const std::string addr = "@mavlink";
  Bytes p(8 + addr.size());
  PutU16(p.data(), id);
  p[2] = 1;  // UDP connect
  PutU16(p.data() + 3, 40000);
  PutU16(p.data() + 5, 14550);
  p[7] = static_cast<std::uint8_t>(addr.size());
  std::copy(addr.begin(), addr.end(), p.begin() + 8);
  return p;
}

TEST(RelayAllocationTest, MavlinkBothWaysDoesNotAllocate) {
  clilog::SetOutput([](std::string_view) {});
  FakeRelayServer server;
  FakeClock clock;
  ScopePtr session = Scope::NewRoot();
  RawDrone drone;
  // No timer of the generation fires during the test: only the datagrams' own work is counted.
  Periods periods;
  for (auto* p : {&periods.heartbeat, &periods.counter_line, &periods.closed_log,
                  &periods.interface_report, &periods.mavlink_stats, &periods.rtp_stats,
                  &periods.keepalive, &periods.status_emit}) {
    *p = std::chrono::hours(1);
  }
  auto proxy = std::make_unique<Proxy>(session, server.Address(), server.Port(), "relay", kSession,
                                       "k3y", "127.0.0.1:0",
                                       "127.0.0.1:" + std::to_string(drone.port), "", "", false,
                                       clock, periods, "none");
  ASSERT_TRUE(proxy->Connect());
  proxy->Run();
  const quint16 controlPort = proxy->control()->localPort();
  ASSERT_TRUE(server.SendTo(BuildFakeEnvelope(17, kSession, 0, openMavlinkTunnel(7)),
                            server.Address(), controlPort));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy->mavlinkRelay() != nullptr; }));
  const quint16 listenPort = proxy->mavlinkRelay()->LocalPort();
  server.KeepDatagrams(false);

  // A MAVLink 2 frame of 30 bytes, both ways.
  Bytes frame(30, 0x11);
  frame[0] = 0xFD;
  std::vector<Bytes> down;
  for (int i = 0; i < 64; ++i) {
    frame[4] = static_cast<std::uint8_t>(i);
    down.push_back(BuildFakeEnvelope(48, kSession, 7, frame));
  }
  std::vector<std::uint8_t> buf(65536);
  long allocations = 0;
  // Runs the loop until done(), counting only what the loop does.
  auto pump = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      const long a = testsupport::AllocationsOnThisThread();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      allocations += testsupport::AllocationsOnThisThread() - a;
      if (done()) return true;
    }
    return false;
  };
  auto trips = [&](int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t before = server.State().received_count;
      drone.send(frame, listenPort);
      if (!pump([&] { return server.State().received_count > before; })) break;
      if (!server.SendTo(down[static_cast<std::size_t>(i) % down.size()], server.Address(),
                         controlPort)) {
        break;
      }
      if (!pump([&] { return drone.tryRecv(buf.data(), buf.size()) == 30; })) break;
      ++ok;
    }
    return ok;
  };
  ASSERT_EQ(trips(200), 200);  // warm-up: queue ring and spares, the log counters
  allocations = 0;
  const int done = trips(500);
  EXPECT_EQ(done, 500);
  EXPECT_EQ(allocations, 0) << "over " << done << " round trips";
  const UDPRelayStats s = proxy->mavlinkRelay()->Stats();
  EXPECT_EQ(s.toServer, 700u);
  EXPECT_EQ(s.fromServer, 700u);
  session->Cancel();
  clilog::SetOutput(nullptr);
}

}  // namespace
}  // namespace quibo::proxyrun
