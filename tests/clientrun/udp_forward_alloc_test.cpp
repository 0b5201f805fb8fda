// Once a tunnel's forward is warm, a steady stream of media and FEC packets allocates nothing:
// not in the FEC stage, the NACK hooks, the monitor, the jitter writer (whose timer is not
// re-armed per packet) or the socket write.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QUdpSocket>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/scope.h"
#include "clientrun/udp_forward.h"
#include "clilog/clilog.h"
#include "fec/ulpfec_encoder.h"
#include "rtpmon/rtpmon.h"
#include "support/rtp_packet.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    const long before = g_allocations.load();
    feed(800, stream.size());
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_GT(fw.Status().FECPacketsReceived, 200u);
    scope->Cancel();
  }
  clilog::SetOutput(nullptr);
}

}  // namespace
}  // namespace quibo::clientrun
