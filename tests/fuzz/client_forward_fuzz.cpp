// The operator-side forward path of one RTP tunnel over arbitrary datagrams. The first byte picks
// the options (bit 0: jitter buffer, bit 1: NACK emitter, bit 2: FEC off); then records of
// [length hi][length lo][clock step in ms][datagram]. After each record the clock moves on, the
// emitter ticks and the jitter writer releases what is due.
// Each option set keeps one tunnel across inputs, the way a session does.
// Aborts when a datagram is lost or invented on the way: every datagram that is not an FEC packet
// of this tunnel leaves (or waits in the buffer) exactly once, an FEC packet leaves only as a
// rebuilt packet, and every NACK handed to the sender is a well-formed Generic NACK.

#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QUdpSocket>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/scope.h"
#include "clientrun/udp_forward.h"
#include "clilog/clilog.h"
#include "rtpmon/rtpmon.h"

using namespace quibo;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

quint16 sinkPort = 0;

bool IsFEC(ByteView d, std::uint8_t pt) {
  return pt != 0 && d.size() >= 12 && (d[0] >> 6) == 2 && !clientrun::isRTCP(d) &&
         (d[1] & 0x7F) == pt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  clilog::SetOutput([](std::string_view) {});
  // The ground station: bound and never read, so writes go somewhere harmless.
  static QUdpSocket sink;
  if (sink.bind(QHostAddress(QHostAddress::LocalHost), 0)) sinkPort = sink.localPort();
  return 0;
}

namespace {

// One long-lived tunnel per option set, as in a running session: making a jitter buffer (750 KB)
// for every input would cost more than the input. The checks below compare before and after.
struct Forward {
  FakeClock clock;
  std::unique_ptr<rtpmon::Monitor> monitor =
      rtpmon::NewWithOptions("client", rtpmon::Options{}, clock);
  ScopePtr scope = Scope::NewRoot();
  std::uint8_t fecPT = 0;
  std::uint64_t nacks = 0;
  std::unique_ptr<clientrun::UDPForward> f;
};

Forward& ForwardFor(std::uint8_t flags) {
  static std::unique_ptr<Forward> forwards[8];
  auto& slot = forwards[flags & 7];
  if (slot) return *slot;
  slot = std::make_unique<Forward>();
  Forward& w = *slot;
  clientrun::UDPForwardParams p;
  p.scope = w.scope;
  p.tunnelID = 5;
  p.localPort = sinkPort;
  p.inbound = std::make_shared<BoundedQueue<Bytes>>(16);
  p.opts.RTPBuffer = (flags & 1) ? std::chrono::milliseconds(20) : std::chrono::milliseconds(0);
  p.opts.EnableNACK = (flags & 2) != 0;
  p.opts.NACKSenderSSRC = 0x01020304;
  p.opts.FECPayloadType = (flags & 4) ? 0 : 124;
  p.monitor = w.monitor.get();
  Forward* self = &w;
  p.sendNack = [self](ByteView n) -> Result<void> {
    Check(n.size() >= 16 && (n.size() - 12) % 4 == 0);
    Check(n[0] == 0x81 && n[1] == 205);
    Check(GetU16(n.data() + 2) == (n.size() / 4) - 1);
    ++self->nacks;
    return {};
  };
  p.clock = &w.clock;
  w.fecPT = p.opts.FECPayloadType;
  auto started = clientrun::startUDPForward(std::move(p));
  Check(started.has_value());
  w.f = std::move(*started);
  Check((w.f->jitter() != nullptr) == ((flags & 1) != 0));
  Check((w.f->emitter() != nullptr) == ((flags & 2) != 0));
  return w;
}

constexpr int kMaxRecords = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Forward& w = ForwardFor(data[0]);
  clientrun::UDPForward& f = *w.f;
  const clientrun::UDPForwardStatus start = f.Status();
  const std::uint64_t enqueuedStart = f.jitter() ? f.jitter()->Buffer().Enqueued() : 0;
  const std::uint64_t nacksStart = w.nacks;

  std::uint64_t datagrams = 0, passing = 0, fecs = 0;
  std::size_t at = 1;
  for (int records = 0; at + 3 <= size && records < kMaxRecords; ++records) {
    const std::size_t len = std::min<std::size_t>(GetU16(data + at), size - at - 3);
    const int step = data[at + 2];
    const ByteView d(data + at + 3, len);
    at += 3 + len;
    if (d.empty()) continue;  // an empty tunnel payload carries nothing to forward

    const std::uint64_t before = f.jitter() ? f.jitter()->Buffer().Enqueued() : 0;
    const std::uint64_t recoveredBefore = f.Status().FECRecoveredOK;
    f.handleDatagram(d);
    ++datagrams;
    const clientrun::UDPForwardStatus s = f.Status();
    const bool fec = IsFEC(d, w.fecPT);
    fecs += fec ? 1 : 0;
    passing += fec ? 0 : 1;
    Check(s.Datagrams - start.Datagrams == datagrams);
    Check(s.FECPacketsReceived - start.FECPacketsReceived == fecs);
    Check(s.FECRecoveredOK <= s.FECPacketsReceived);
    Check(s.FECRecoveredOK == recoveredBefore || (fec && s.FECRecoveredOK == recoveredBefore + 1));
    if (f.jitter()) {
      const std::uint64_t added = f.jitter()->Buffer().Enqueued() - before;
      Check(added == (fec ? s.FECRecoveredOK - recoveredBefore : 1));
    }

    w.clock.Advance(std::chrono::milliseconds(step));
    if (f.emitter()) f.emitter()->tick(w.clock.Now());
    if (f.jitter()) {
      f.jitter()->runJitterWriter();
      const rtpbuffer::JitterBuffer& b = f.jitter()->Buffer();
      Check(b.Released() + b.Dropped() + b.Count() == b.Enqueued());
      Check(!b.NextRelease() || *b.NextRelease() > w.clock.Now());
    }
  }
  const clientrun::UDPForwardStatus s = f.Status();
  if (f.jitter()) {
    Check(f.jitter()->Buffer().Enqueued() - enqueuedStart ==
          passing + (s.FECRecoveredOK - start.FECRecoveredOK));
  }
  Check(s.NacksEmitted - start.NacksEmitted == w.nacks - nacksStart);
  Check(f.localConn()->isOpen());
  return 0;
}
