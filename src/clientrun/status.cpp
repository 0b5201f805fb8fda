/*
 * Turns counters and timestamps into ClientStatus snapshots and emits them at an interval.
 * Client::Status reports on a live client from its link, tunnels, loss monitor and stream watch;
 * BetweenGenerationsStatus fills a reduced snapshot from the configuration and a reason for
 * waiting. Both judge streams through StreamStatusOf. emitStatusLoop depends on neither: it takes
 * a snapshot function and a receiver, and stops once its scope is cancelled.
 */
#include <QHostInfo>
#include <QTimer>
#include <QUdpSocket>

#include "base/host_port.h"
#include "clientrun/clientrun.h"
#include "clilog/format.h"
#include "rtpmon/rtpmon.h"

namespace quibo::clientrun {

std::string displayBindAddr(const std::string& addr) {
  if (addr.empty()) return addr;
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return addr;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    const std::string name = QHostInfo::localHostName().toStdString();
    if (!name.empty()) return JoinHostPort(name, port);
  }
  return addr;
}

// The first snapshot comes one interval after the start, not at once. The caller owns the returned
// timer, and destroying it ends the loop.
std::unique_ptr<QTimer> emitStatusLoop(const ScopePtr& scope, milliseconds interval,
                                       std::function<ClientStatus()> snapshot,
                                       StatusCallback onEmit) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(interval);
  QTimer* raw = timer.get();
  QObject::connect(raw, &QTimer::timeout, raw,
                   [scope, raw, snapshot = std::move(snapshot), onEmit = std::move(onEmit)] {
                     // A cancel from another thread stops the timer only through this loop.
                     if (scope->Cancelled()) {
                       raw->stop();
                       return;
                     }
                     onEmit(snapshot());
                   });
  if (!scope->Cancelled()) timer->start();
  scope->Own(raw);
  return timer;
}

// With no last time, Flowing and LastWallNanos keep their defaults. The age is measured on the
// steady clock and taken off the wall clock: 2 s gives the present wall time minus 2,000,000,000
// ns. An age equal to silence still counts as flowing.
ClientStreamStatus StreamStatusOf(bool expected, const std::optional<Clock::Steady>& last,
                                  const Clock& clock, milliseconds silence) {
  ClientStreamStatus s;
  s.Expected = expected;
  if (!last) return s;
  const Clock::Steady now = clock.Now();
  s.Flowing = now - *last <= silence;
  s.LastWallNanos = clock.WallNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last).count();
  return s;
}

ClientStatus BetweenGenerationsStatus(const Config& cfg, const std::string& reason) {
  ClientStatus s;
  s.Server.Address = cfg.RelayAddr;
  s.Server.Connected = false;
  s.Server.Session = clilog::Format("%08x", cfg.SessionID);
  s.Server.PeerStatus = "unknown";
  s.Server.Reconnecting = true;
  s.Server.Reason = reason;
  s.MAVLink.GCSAddr = !cfg.GCSMavlink.empty() ? cfg.GCSMavlink : cfg.MavlinkListen;
  s.RTSP.ListenAddr = displayBindAddr(cfg.RTSPListen);
  // The stream watch hangs on the configuration, not on a client, so its last times can still be
  // shown between clients.
  if (cfg.streams) {
    const Clock& clock = cfg.clock ? *cfg.clock : SystemClock();
    const StreamWatch& w = *cfg.streams;
    s.Server.ProxyUp = w.proxyUp;
    s.MAVLink.FromDrone = StreamStatusOf(w.mavlinkOpened, w.mavlinkLast, clock, cfg.periods.stream_silence);
    s.RTP.Video = StreamStatusOf(w.videoLast.has_value(), w.videoLast, clock, cfg.periods.stream_silence);
  }
  return s;
}

ClientStatus Client::Status(Clock::Steady start) const {
  ClientStatus s;
  s.Server.Address = !serverHost_.empty()
                         ? serverHost_
                         : JoinHostPort(serverAddr_.host.toString().toStdString(),
                                        std::to_string(serverAddr_.port));
  s.Server.Connected = link_.socket() != nullptr;
  s.Server.Session = clilog::Format("%08x", sessionID_);

  s.MAVLink.GCSAddr = !gcsMavlinkHost_.empty() ? gcsMavlinkHost_ : mavlinkListen_;
  s.MAVLink.ToServer = mavToServer_;
  s.MAVLink.FromServer = mavFromServer_;

  s.RTSP.ListenAddr = displayBindAddr(rtspListen_);
  const Clock::Steady now = clock_.Now();
  s.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();

  for (const auto& [id, t] : tunnels_) {
    if (t->Type == protocol::TunnelTCPConnect || t->Type == protocol::TunnelTCPListen) {
      s.RTSP.Connected = true;
    }
    if (t->Type == protocol::TunnelUDPForward) ++s.RTP.TunnelCount;
  }

  if (!lastAckTime_) {
    s.Server.PeerStatus = "unknown";
  } else if (now - *lastAckTime_ >= periods_.silence) {
    s.Server.PeerStatus = "stale";
  } else {
    s.Server.PeerStatus = "up";
  }
  // A reason carried over from the last wait stays on show until the awaited sign arrives, and
  // meanwhile takes precedence over a gone proxy. With carriedNeedsData_ set, hearing the server
  // is not enough.
  const bool carriedAnswered = carriedNeedsData_ ? tunnelDataSeen_ : heardServer_;
  if (!carriedReason_.empty() && !carriedAnswered) {
    s.Server.Reconnecting = true;
    s.Server.Reason = carriedReason_;
  } else if (proxyGone_) {
    s.Server.Reconnecting = true;
    s.Server.Reason = "field proxy disconnected";
  }
  s.Server.Unanswered = !heardServer_;
  // heardServer_ must imply a set lastAckTime_, which is read here without a test. The later sign
  // counts: control 10 s ago and tunnel data 1 s ago make 1 s.
  if (heardServer_) {
    // lastAckTime_ is the last control message once the server has been heard.
    Clock::Steady heard = *lastAckTime_;
    if (lastTunnelData_ && *lastTunnelData_ > heard) heard = *lastTunnelData_;
    s.Server.Quiet = now - heard > periods_.stream_silence;
  }
  s.Server.ProxyUp = streams_->proxyUp;
  s.MAVLink.FromDrone = StreamStatusOf(streams_->mavlinkOpened, streams_->mavlinkLast, clock_,
                                       periods_.stream_silence);
  s.RTP.Video = StreamStatusOf(streams_->videoLast.has_value(), streams_->videoLast, clock_,
                               periods_.stream_silence);

  UDPForwardStatus fwd = retiredForward_;
  for (const auto& [id, t] : tunnels_) {
    if (t->forward) fwd += t->forward->Status();
  }

  ClientNackStatus nack;
  nack.NackEmittedCount = fwd.NacksEmitted;
  nack.NackSeqsRequestedCount = fwd.NackSeqsRequested;
  nack.NackDedupHitsCount = fwd.NackDedupHits;
  nack.NackQueueDepth = static_cast<std::int64_t>(fwd.NackQueueDepth);
  const std::uint64_t gaps = rtpMon_->GapsDetected();
  const std::uint64_t late = rtpMon_->LateArrivals();
  nack.GapsDetectedCount = gaps;
  // The counters are unsigned, so a surplus of late arrivals must give 0 instead of wrapping: 10
  // gaps and 4 late leave 6, 3 and 5 leave 0.
  nack.GapsUnrecoveredCount = late < gaps ? gaps - late : 0;

  ClientFECStatus fec;
  fec.FECPT = fecPT_;
  fec.FECPacketsReceived = fwd.FECPacketsReceived;
  fec.FECRecoveriesOK = fwd.FECRecoveredOK;
  fec.FECRecoveriesSkipped = fwd.FECRecoveredSkipped;
  fec.FECRecoveriesFailed = fwd.FECRecoveredFailed;

  s.RTP.ToServer = nack.NackEmittedCount;
  // The monitor's count, not the tunnels' datagrams: UDPForward writes RTCP out before its monitor
  // step, so RTCP is not in this figure.
  s.RTP.FromServer = rtpMon_->TotalPackets();
  s.RTP.BytesToServer = link_.tunnelBytesToServer();
  s.RTP.BytesFromServer = tunnelBytesFromServer_;
  s.RTP.NACK = nack;
  s.RTP.FEC = fec;
  return s;
}

}  // namespace quibo::clientrun
