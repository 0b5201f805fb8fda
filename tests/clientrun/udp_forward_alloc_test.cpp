// Once a tunnel's forward is warm, a steady stream of media and FEC packets allocates nothing:
// not in the FEC stage, the NACK hooks, the monitor, the jitter writer (whose timer is not
// re-armed per packet) or the socket write; and neither does the whole way from the control
// socket through the tunnel's queue to the ground station.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QUdpSocket>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "support/alloc_counter.h"
#include "support/raw_udp.h"
#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/scope.h"
#include "clientrun/udp_forward.h"
#include "clilog/clilog.h"
#include "fec/ulpfec_encoder.h"
#include "rtpmon/rtpmon.h"
#include "client_fixture.h"
#include "support/rtp_packet.h"
#include "support/tools.h"

QUIBO_COUNT_ALLOCATIONS()

namespace quibo::clientrun {
namespace {

TEST(UDPForwardAllocationTest, SteadyStreamDoesNotAllocate) {
  clilog::SetOutput([](std::string_view) {});
  // Every 8 media packets one FEC packet over them.
  std::vector<Bytes> media, stream;
  for (std::uint16_t s = 0; s < 2400; ++s) {
    testsupport::RTPSpec spec;
    spec.seq = static_cast<std::uint16_t>(64000 + s);  // crosses the wrap
    spec.ssrc = 0x0A0B0C0D;
    spec.payload = testsupport::PatternPayload(1100 + s % 100, s);
    media.push_back(testsupport::BuildRTP(spec));
    stream.push_back(media.back());
    if (s % 8 == 7) {
      std::vector<Bytes> group(media.end() - 8, media.end());
      auto fs = fec::testing::Cover(static_cast<std::uint16_t>(64000 + s - 7), 0xFF00);
      fs.seq = static_cast<std::uint16_t>(s / 8);
      fs.ssrc = 0x0A0B0C0D;
      stream.push_back(fec::testing::EncodeFEC(group, fs));
    }
  }

  for (bool jitter : {false, true}) {
    SCOPED_TRACE(jitter ? "jitter buffer" : "direct");
    FakeClock clock;
    auto monitor = rtpmon::NewWithOptions("client", rtpmon::Options{}, clock);
    auto scope = Scope::NewRoot();
    QUdpSocket gcs;
    ASSERT_TRUE(gcs.bind(QHostAddress(QHostAddress::LocalHost), 0));
    UDPForwardParams p;
    p.scope = scope;
    p.localPort = gcs.localPort();
    p.inbound = std::make_shared<BoundedQueue<Bytes>>(16);
    p.opts.FECPayloadType = 124;
    p.opts.EnableNACK = true;
    p.opts.RTPBuffer = jitter ? std::chrono::milliseconds(5) : std::chrono::milliseconds(0);
    p.monitor = monitor.get();
    p.sendNack = [](ByteView) -> Result<void> { return {}; };
    p.clock = &clock;
    auto f = startUDPForward(std::move(p));
    ASSERT_TRUE(f.has_value());
    UDPForward& fw = **f;

    auto feed = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        fw.handleDatagram(stream[i]);
        clock.Advance(std::chrono::milliseconds(1));
        if (fw.jitter()) fw.jitter()->runJitterWriter();
        fw.emitter()->tick(clock.Now());
      }
    };
    feed(0, 800);  // warm-up: decoder window, monitor stream, jitter slots
    const long before = testsupport::AllocationsTotal();
    feed(800, stream.size());
    EXPECT_EQ(testsupport::AllocationsTotal() - before, 0);
    EXPECT_GT(fw.Status().FECPacketsReceived, 200u);
    scope->Cancel();
  }
  clilog::SetOutput(nullptr);
}

// The ground station: a plain socket, written and read without Qt.
using RawUDP = testsupport::RawUDP;

class ChainAllocationTest : public testing::ClientTest {
 protected:
  // No timer of the generation fires during the test (status, keepalive, watchdog, the log
  // lines): only the datagrams' own work is counted, however long a slow machine takes over it.
  void quietTimers() {
    for (auto* p : {&cfg_.periods.keepalive, &cfg_.periods.status_emit, &cfg_.periods.tunnel_check,
                    &cfg_.periods.mavlink_counter_line, &cfg_.periods.rtp_stats,
                    &cfg_.periods.loss_sample, &cfg_.periods.rtp_forward_log}) {
      *p = std::chrono::hours(1);
    }
  }
};

TEST_F(ChainAllocationTest, ControlSocketToGroundStationDoesNotAllocate) {
  clilog::SetOutput([](std::string_view) {});
  RawUDP gcs;
  quietTimers();
  rebuild();
  client_->Run();
  constexpr std::uint8_t kTunnel = 9;
  control(17, testing::openTunnel(kTunnel, 5, 41000, gcs.Port(), "@rtp"));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return client_->tunnels().count(kTunnel) == 1 && client_->tunnels().at(kTunnel)->forward;
  }));

  std::vector<Bytes> envelopes;
  for (std::uint16_t s = 0; s < 1500; ++s) {
    testsupport::RTPSpec spec;
    spec.seq = static_cast<std::uint16_t>(65000 + s);
    spec.ssrc = 0x0C4A1A11;
    spec.payload = testsupport::PatternPayload(1000 + s % 200, s);
    envelopes.push_back(testsupport::BuildFakeEnvelope(48, testing::kSession, kTunnel,
                                                       testsupport::BuildRTP(spec)));
  }
  const quint16 controlPort = client_->control()->localPort();
  std::vector<std::uint8_t> buf(65536);
  // One datagram at a time from the fake (the control socket hears only its server), each
  // carried through the event loop to the ground station. Only what the loop does counts: the
  // engine's work.
  long engineAllocations = 0;
  auto carry = [&](std::size_t from, std::size_t to) {
    std::size_t got = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (!server_.SendTo(envelopes[i], QHostAddress(QHostAddress::LocalHost), controlPort)) break;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        const long before = testsupport::AllocationsOnThisThread();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        engineAllocations += testsupport::AllocationsOnThisThread() - before;
        if (gcs.TryRecv(buf.data(), buf.size()) > 0) {
          ++got;
          break;
        }
      }
    }
    return got;
  };
  ASSERT_EQ(carry(0, 500), 500u);  // warm-up: the queue's ring and spares, the monitor's stream
  engineAllocations = 0;
  const std::size_t got = carry(500, envelopes.size());
  EXPECT_EQ(got, envelopes.size() - 500);
  EXPECT_EQ(engineAllocations, 0) << "allocations by the engine for " << got << " datagrams";
  clilog::SetOutput(nullptr);
}

// The local MAVLink endpoint, both ways: the ground station's datagrams read with their sender
// and sent on as tunnel data, the server's served inline from the tunnel's queue and written to
// the learnt ground station without building an address.
TEST_F(ChainAllocationTest, MavlinkEndpointBothWaysDoesNotAllocate) {
  clilog::SetOutput([](std::string_view) {});
  RawUDP gcs;
  quietTimers();
  rebuild();
  client_->Run();
  constexpr std::uint8_t kTunnel = 3;
  control(17, testing::openTunnel(kTunnel, 2, 40000, 5760, "@mavlink"));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return client_->tunnels().count(kTunnel) == 1 && client_->tunnels().at(kTunnel)->localConn;
  }));
  server_.KeepDatagrams(false);
  const quint16 controlPort = client_->control()->localPort();
  const quint16 endpoint = client_->tunnels().at(kTunnel)->localConn->localPort();

  Bytes frame(30, 0x22);
  frame[0] = 0xFD;
  const Bytes down = testsupport::BuildFakeEnvelope(48, testing::kSession, kTunnel, frame);
  std::vector<std::uint8_t> buf(65536);
  long engineAllocations = 0;
  auto pump = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      const long before = testsupport::AllocationsOnThisThread();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      engineAllocations += testsupport::AllocationsOnThisThread() - before;
      if (done()) return true;
    }
    return false;
  };
  auto trips = [&](int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t before = server_.State().received_count;
      gcs.SendTo(endpoint, frame.data(), frame.size());
      if (!pump([&] { return server_.State().received_count > before; })) break;
      if (!server_.SendTo(down, QHostAddress(QHostAddress::LocalHost), controlPort)) break;
      if (!pump([&] { return gcs.TryRecv(buf.data(), buf.size()) == 30; })) break;
      ++ok;
    }
    return ok;
  };
  ASSERT_EQ(trips(200), 200);  // warm-up: the queue's ring and spares
  engineAllocations = 0;
  const int done = trips(500);
  EXPECT_EQ(done, 500);
  EXPECT_EQ(engineAllocations, 0) << "allocations by the engine for " << done << " round trips";
  clilog::SetOutput(nullptr);
}

}  // namespace
}  // namespace quibo::clientrun
