/*
 * Binds one UDP port for pushed RTP and hands the socket to the tunnel table, whose tunnel does
 * the receiving. startRTPSink binds, registers, marks and then starts the ticker; tick samples
 * sinkStatus, logs a change and passes the sample to the callback. reestablishSink swaps the
 * tunnel but leaves the ticker alone, since a tick looks the tunnel up by port. The table is held
 * by reference and must outlive the sink.
 */
#include "proxyrun/rtp_sink.h"

#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <cctype>

#include "base/udp_socket.h"
#include "clilog/clilog.h"

namespace quibo::proxyrun {

std::string sdpVideoCodec(const std::string& rtpCodec) {
  std::string lower = rtpCodec;
  // Through unsigned char, because std::tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "h265" || lower == "hevc" ? "H265" : "H264";
}

SinkStatus sinkStatus(const RTPTunnelTable& table, int port) {
  const RTPTunnel* t = table.find(port);
  if (!t) return SinkStatus{port, false, 0, std::chrono::nanoseconds(0)};
  const auto last = t->LastPacketAt();
  if (!last) return SinkStatus{port, false, t->Counters().Packets, std::chrono::nanoseconds(0)};
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(table.clock().Now() - *last);
  // With the 3 s window, a packet 2.9 s old means receiving and one 3.1 s old means idle.
  return SinkStatus{port, age <= sinkIdleWindow, t->Counters().Packets, age};
}

RTPSink::RTPSink(RTPTunnelTable& t, ScopePtr g, RTPSinkOptions o)
    : table(t), generation(std::move(g)), opts(std::move(o)) {}

RTPSink::~RTPSink() = default;

std::unique_ptr<QUdpSocket> RTPSink::bind(int p, std::string& err) const {
  auto sock = std::make_unique<QUdpSocket>();
  // The range is checked before the cast, which would turn 65536 into 0 and bind an arbitrary
  // port.
  if (p < 0 || p > 65535 || !sock->bind(opts.bindHost, static_cast<quint16>(p), ListenBindMode())) {
    err = sock->errorString().toStdString();
    return nullptr;
  }
  return sock;
}

bool RTPSink::startRTPSink() {
  // An existing ticker means the sink has started, so a second call returns false without a log
  // line.
  if (opts.port <= 0 || ticker || (generation && generation->Cancelled())) return false;
  std::string err;
  auto sock = bind(opts.port, err);
  if (!sock) {
    clilog::Logf("[RTP SINK] bind :%d failed: %v — push ingest disabled this session", opts.port,
                 Error::New(err));
    return false;
  }
  port = sock->localPort();
  table.requestRTPTunnelWithListenerCtx(generation, port, std::move(sock));
  // Comes after registration: markSink does nothing for a port that is not in the table.
  table.markSink(port);
  clilog::Logf(
      "[RTP SINK] listening on :%d for pushed RTP (%s) — set the camera's stream Destination to "
      "this host:port",
      port, sdpVideoCodec(opts.codec));
  ticker = std::make_unique<QTimer>();
  ticker->setInterval(opts.tick);
  QObject::connect(ticker.get(), &QTimer::timeout, ticker.get(), [this] { tick(); });
  ticker->start();
  if (generation) generation->Own(ticker.get());
  return true;
}

void RTPSink::tick() {
  if (generation && generation->Cancelled()) return;
  const SinkStatus st = sinkStatus(table, port);
  // receiving begins as false, so a sink that has heard nothing yet logs no idle message.
  if (st.Receiving != receiving) {
    if (st.Receiving) {
      clilog::Logf("[RTP SINK] receiving pushed RTP on :%d (%d pkts)", port, st.Packets);
    } else {
      clilog::Logf(
          "[RTP SINK] stream idle — no RTP on :%d for %v (camera stopped, wrong Destination "
          "IP/port, or blocked path)",
          port, std::chrono::duration_cast<std::chrono::nanoseconds>(sinkIdleWindow));
    }
    receiving = st.Receiving;
  }
  if (opts.onSinkStatus) opts.onSinkStatus(st);
}

void RTPSink::reestablishSink(int p) {
  const Clock::Steady now = table.clock().Now();
  if (lastSinkReestablish && now - *lastSinkReestablish < sinkReestablishBackoff) return;
  // Noted before the bind, so a failed attempt uses up the backoff too.
  lastSinkReestablish = now;
  // The old listener has to let go of the port before it is bound again, and the table ignores a
  // new socket for a port it still holds.
  if (auto old = table.remove(p)) old->Close();
  std::string err;
  auto sock = bind(p, err);
  if (!sock) {
    clilog::Logf("[RTP SINK] re-bind :%d after tunnel timeout failed: %v — sink down until next event",
                 p, Error::New(err));
    return;
  }
  table.requestRTPTunnelWithListenerCtx(generation, p, std::move(sock));
  table.markSink(p);
  clilog::Logf("[RTP SINK] re-established sink on :%d after server tunnel timeout (no restart needed)",
               p);
}

}  // namespace quibo::proxyrun
