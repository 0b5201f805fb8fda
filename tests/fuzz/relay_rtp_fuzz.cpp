// The relay's RTP tunnel over arbitrary traffic in both directions: the camera's datagrams fill
// the cache, the server's datagrams ("NCK!" requests and anything else) are answered through the
// pacer on a fake clock. Records: [kind/step][length, 16-bit][bytes]; kind bit 0 set = from the
// camera, the other bits advance the clock by that many 8 ms steps.
// Aborts when the counters disagree with each other.

#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QUdpSocket>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "base/scope.h"
#include "base/udp_reader.h"
#include "clilog/clilog.h"
#include "proxyrun/rtp_tunnel.h"
#include "rtpmon/rtpmon.h"

using namespace quibo;
using namespace quibo::proxyrun;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

QUdpSocket* camera = nullptr;  // where return datagrams go; never read

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  clilog::SetOutput([](std::string_view) {});
  camera = new QUdpSocket;
  Check(camera->bind(QHostAddress(QHostAddress::LocalHost), 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeClock clock;
  auto generation = Scope::NewRoot();
  auto monitor = rtpmon::New("fuzz", clock);
  const quint16 cameraPort = camera->localPort();
  RTPTunnelEnv env;
  env.clock = &clock;
  env.generation = generation;
  env.monitor = monitor.get();
  env.droneRTSP = "127.0.0.1:8554";
  std::uint64_t sent = 0, requests = 0;
  env.sendRequestTunnel = [&](Bytes) { ++requests; };
  {
    RTPTunnelTable table(env);
    auto sock = std::make_unique<QUdpSocket>();
    Check(sock->bind(QHostAddress(QHostAddress::LocalHost), 0));
    table.requestRTPTunnelWithListenerCtx(nullptr, cameraPort, std::move(sock));
    RTPTunnel* tun = table.find(cameraPort);
    Check(tun != nullptr && requests == 1);
    auto inbound = std::make_shared<BoundedQueue<Bytes>>(1024);
    Check(table
              .connectRTPTunnel(
                  cameraPort,
                  [&](ByteView d) -> Result<std::size_t> {
                    ++sent;
                    return d.size();
                  },
                  inbound, nullptr)
              .has_value());

    const DatagramPeer from = DatagramPeerOf(QHostAddress(QHostAddress::LocalHost), cameraPort);
    std::size_t i = 0;
    std::uint64_t fromCamera = 0;
    while (i + 3 <= size) {
      const std::uint8_t kind = data[i];
      const std::size_t len = std::min<std::size_t>((data[i + 1] << 8) | data[i + 2], size - i - 3);
      const ByteView d(data + i + 3, len);
      i += 3 + len;
      clock.Advance(std::chrono::milliseconds(8 * (kind >> 1)));
      if (kind & 1) {
        tun->handleCameraDatagram(d, from);
        ++fromCamera;
      } else {
        tun->handleServerDatagram(d);
      }
      // Releases happen on the loop; let them run whenever the clock has moved.
      if (kind >> 1) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    clock.Advance(std::chrono::seconds(1));
    QCoreApplication::processEvents();

    const RTPTunnelCounters& c = tun->Counters();
    const pacerStats st = tun->NackPacer().Stats();
    Check(c.Packets == fromCamera);
    Check(st.Enqueued + st.Dropped == c.NackSeqsReceived);
    Check(st.Released <= st.Enqueued);
    Check(c.Retransmits + c.NackEvicted == st.Released);
    Check(sent == fromCamera + c.Retransmits);
    Check(st.Originals <= fromCamera);
    generation->Cancel();
    Check(table.tunnels().empty());
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
