/*
 * Turns the proxy's running state into snapshots for its owner and, separately, reports the host's
 * network interfaces to the server. Proxy::Status collects counters from the MAVLink relay, the
 * RTP tunnels, the pull and the recorder, stamps fresh arrivals into the session's StreamWatch,
 * and lets FillStreams derive the stream states from it. BetweenGenerationsStatus supplies the
 * basic record when no generation runs, and emitStatusLoop delivers snapshots on a timer. Although
 * const, Status updates its sampling marks and the shared StreamWatch, so it belongs on the engine
 * thread.
 */
#include "proxyrun/status.h"

#include <QTimer>
#include <QUdpSocket>
#include <algorithm>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/envelope.h"
#include "protocol/interfaces.h"
#include "protocol/status.h"
#include "proxyrun/autopull.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {
namespace {

// Integer division rounds towards zero, so times before the epoch need a correction:
// -1'500'000'000 ns gives quotient -1 and a negative remainder, hence -2.
std::int64_t floorSeconds(std::int64_t nanos) {
  std::int64_t s = nanos / 1'000'000'000;
  if (nanos % 1'000'000'000 < 0) --s;
  return s;
}

// An IPv6 address contains colons itself and is bracketed to keep the port apart: ::1 with port
// 554 becomes [::1]:554.
std::string hostPort(const QHostAddress& addr, quint16 port) {
  const std::string host = addr.toString().toStdString();
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

void WriteJSON(JsonWriter& w, const ServerStatus& s) {
  w.BeginObject()
      .StringField("address", s.Address)
      .BoolField("connected", s.Connected)
      .StringField("session", s.Session)
      .StringField("peer_status", s.PeerStatus)
      .EndObject();
}

void WriteJSON(JsonWriter& w, const MAVLinkStatus& s) {
  w.BeginObject()
      .StringField("drone_addr", s.DroneAddr)
      .UintField("packets_to_server", s.ToServer)
      .UintField("packets_from_server", s.FromServer)
      .EndObject();
}

void WriteJSON(JsonWriter& w, const RTSPStatus& s) {
  w.BeginObject()
      .StringField("drone_addr", s.DroneAddr)
      .BoolField("connected", s.Connected)
      .EndObject();
}

void WriteJSON(JsonWriter& w, const ProxyNackStatus& s) {
  w.BeginObject()
      .UintField("nack_received_count", s.NackReceivedCount)
      .UintField("retransmit_count", s.RetransmitCount)
      .IntField("nack_budget_pps", s.NackBudgetPPS)
      .UintField("nack_dropped_count", s.NackDroppedCount)
      .UintField("nominal_pps", s.NominalPPS)
      .UintField("nack_evicted_count", s.NackEvictedCount)
      .EndObject();
}

void WriteJSON(JsonWriter& w, const RTPStatus& s) {
  w.BeginObject()
      .IntField("tunnel_count", s.TunnelCount)
      .UintField("packets_to_server", s.ToServer)
      .UintField("packets_from_server", s.FromServer)
      .UintField("bytes_to_server", s.BytesToServer)
      .UintField("bytes_from_server", s.BytesFromServer);
  if (s.NACK) {
    w.Key("nack");
    WriteJSON(w, *s.NACK);
  }
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const RecordingStatus& s) {
  w.BeginObject()
      .BoolField("active", s.Active)
      .BoolField("available", s.Available)
      .StringFieldOmitEmpty("reason", s.Reason)
      .StringField("filename", s.Filename)
      .EndObject();
}

// Each Key must be followed by exactly one value, here the object that the nested WriteJSON
// writes.
void WriteJSON(JsonWriter& w, const ProxyStatus& s) {
  w.BeginObject();
  w.Key("server");
  WriteJSON(w, s.Server);
  w.Key("mavlink");
  WriteJSON(w, s.MAVLink);
  w.Key("rtsp");
  WriteJSON(w, s.RTSP);
  w.Key("rtp");
  WriteJSON(w, s.RTP);
  w.Key("recording");
  WriteJSON(w, s.Recording);
  w.IntField("uptime_sec", s.UptimeSec);
  w.EndObject();
}

Result<std::string> ProxyStatusJSON(const ProxyStatus& s) {
  JsonWriter w;
  WriteJSON(w, s);
  // The WriteJSON functions return nothing, so a failure while writing can reach the caller only
  // through Finish.
  return w.Finish();
}

std::unique_ptr<QTimer> emitStatusLoop(const ScopePtr& scope, std::chrono::milliseconds interval,
                                       std::function<ProxyStatus()> snapshot,
                                       std::function<void(ProxyStatus)> deliver) {
  auto timer = std::make_unique<QTimer>();
  // The caller gets a timer even when there is nothing to emit; it is simply not started.
  if (!snapshot || !deliver || scope->Cancelled()) return timer;
  timer->setInterval(interval);
  // A weak reference, so that the timer's handler does not keep the scope alive.
  std::weak_ptr<Scope> weak = scope;
  auto busy = std::make_shared<bool>(false);
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(),
                   [weak, busy, snapshot = std::move(snapshot), deliver = std::move(deliver)] {
                     // The scope may be cancelled from another thread before its hook has
                     // stopped the timer here.
                     auto s = weak.lock();
                     // busy matters when deliver runs an event loop of its own: the timer can then
                     // fire again inside the call, and that tick is dropped.
                     if (!s || s->Cancelled() || *busy) return;
                     *busy = true;
                     deliver(snapshot());
                     *busy = false;
                   });
  scope->Own(timer.get());
  timer->start();
  return timer;
}

namespace {

// The age is measured on the steady clock, so setting the wall clock does not affect Flowing. The
// wall time is worked back from it: with silence at 3 s and the last arrival 2 s ago, Flowing is
// true and LastWallNanos is the present wall time less 2'000'000'000. An age equal to silence
// still counts as flowing, and without an arrival the defaults stay.
StreamStatus streamStatusOf(const std::optional<Clock::Steady>& last, const Clock& clock,
                            std::chrono::milliseconds silence) {
  StreamStatus s;
  if (!last) return s;
  const Clock::Steady now = clock.Now();
  s.Seen = true;
  s.Flowing = now - *last <= silence;
  s.LastWallNanos =
      clock.WallNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last).count();
  return s;
}

}  // namespace

void FillStreams(ProxyStatus& st, const StreamWatch& w, const Clock& clock,
                 std::chrono::milliseconds silence) {
  st.MAVLink.FromDrone = streamStatusOf(w.mavlinkLast, clock, silence);
  st.MAVLink.RelayError = w.mavlinkError;
  st.RTP.Video = streamStatusOf(w.videoLast, clock, silence);
}

// Fields not set here keep their defaults, so counters read 0 and Connected is false. The caller
// adds the stream states with FillStreams.
ProxyStatus BetweenGenerationsStatus(const std::string& relayAddr, std::uint32_t sessionID,
                                     const std::string& reason) {
  ProxyStatus st;
  st.Server.Address = relayAddr;
  st.Server.Session = clilog::Format("%08x", sessionID);
  st.Server.PeerStatus = "unknown";
  st.Server.Reconnecting = true;
  st.Server.Reason = reason;
  return st;
}

ProxyStatus Proxy::Status(Clock::Steady start) const {
  ProxyStatus st;

  st.Server.Address = serverHost_.empty() ? hostPort(serverAddr_, serverPort_) : serverHost_;
  st.Server.Connected = link_.socket() != nullptr && registered_;
  st.Server.Session = clilog::Format("%08x", sessionID_);
  st.Server.PeerStatus = !peerStatusReceived_ ? "unknown" : (peerUp_ ? "up" : "down");
  // The reason of the last wait is shown only until the new registration is acknowledged.
  if (!carriedReason_.empty() && !registered_) {
    st.Server.Reconnecting = true;
    st.Server.Reason = carriedReason_;
  }
  const Clock::Steady now = clock_.Now();
  // Before anything has been heard there is no time to measure from, so Quiet stays false.
  st.Server.Quiet = st.Server.Connected && lastServerHeard_ &&
                    now - *lastServerHeard_ > periods_.stream_silence;

  st.MAVLink.DroneAddr = droneMavlink_;
  if (const UDPRelay* relay = mavlinkRelay()) {
    const UDPRelayStats s = relay->Stats();
    st.MAVLink.ToServer = s.toServer;
    st.MAVLink.FromServer = s.fromServer;
    // Datagrams from the drone's IP, whether or not a tunnel took them yet.
    const UDPRelayCounters c = relay->Counters();
    // The min keeps the unsigned subtraction from wrapping: 5 reads with 7 counted from other
    // sources give 0, not a huge number.
    const std::uint64_t fromDrone = c.listenReads - std::min(c.listenReads, c.otherSourceDatagrams);
    // Arrivals are noticed by the counter having grown since the last snapshot, so the stamp is
    // the time of the snapshot and can be later than the arrival itself.
    if (fromDrone > mavlinkSampled_) {
      mavlinkSampled_ = fromDrone;
      streams_->mavlinkLast = now;
    }
  }

  st.RTSP.DroneAddr = droneRTSP_;
  st.RTSP.Connected = rtspConnected();
  if (const AutoPull* pull = autoPull()) {
    st.RTSP.Pulling = pull->playing();
    st.RTSP.PullTried = pull->sessions() > 0;
    st.RTSP.PullError = pull->lastError();
  }

  auto nack = std::make_shared<ProxyNackStatus>();
  const auto& rtp = rtpTunnels_->tunnels();
  st.RTP.TunnelCount = static_cast<int>(rtp.size());
  // Counts are summed over the tunnels while the two rates take the largest: budgets of 50 and 80
  // report 80, retransmits of 3 and 4 report 7.
  for (const auto& [port, t] : rtp) {
    const RTPTunnelCounters& c = t->Counters();
    nack->NackReceivedCount += c.NackReceived;
    nack->RetransmitCount += c.Retransmits;
    nack->NackEvictedCount += c.NackEvicted;
    const pacerStats ps = t->NackPacer().Stats();
    nack->NackBudgetPPS = std::max(nack->NackBudgetPPS, static_cast<int>(ps.BudgetPPS));
    nack->NominalPPS = std::max(nack->NominalPPS, ps.NominalPPS);
    nack->NackDroppedCount += ps.Dropped;
  }
  st.RTP.ToServer = rtpMon_->TotalPackets();  // every RTP packet the RTP tunnels took in
  if (st.RTP.ToServer > videoSampled_) {
    videoSampled_ = st.RTP.ToServer;
    streams_->videoLast = now;
  }
  // The packets counted from the server are the NACKs received. This is read before nack is moved
  // from below.
  st.RTP.FromServer = nack->NackReceivedCount;
  st.RTP.BytesToServer = link_.tunnelBytesToServer();
  st.RTP.BytesFromServer = tunnelBytesFromServer_;
  st.RTP.NACK = std::move(nack);

  st.Recording = recordingSnapshot();
  if (ownGateway_) st.Sensor.GatewayDropped = ownGateway_->Dropped();

  // Comes after both stamps above, so that this snapshot already includes the arrivals it has just
  // noticed.
  FillStreams(st, *streams_, clock_, periods_.stream_silence);

  st.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  return st;
}

void Proxy::statusLoop() {
  if (scope_->Cancelled()) return;
  // The first report goes out at once, since the timer fires only after a full interval.
  sendProxyStatus();
  interfaceReport_ = std::make_unique<QTimer>();
  interfaceReport_->setInterval(periods_.interface_report);
  QObject::connect(interfaceReport_.get(), &QTimer::timeout, interfaceReport_.get(), [this] {
    if (!scope_->Cancelled()) sendProxyStatus();
  });
  scope_->Own(interfaceReport_.get());
  interfaceReport_->start();
}

// A failure to list or serialise is logged and costs this one report; the timer runs on and the
// next tick tries again.
void Proxy::sendProxyStatus() {
  auto listed = listInterfaces_ ? listInterfaces_() : protocol::ListHostInterfaces();
  if (!listed) {
    clilog::Logf("Failed to get interfaces: %v", listed.error());
    return;
  }
  const protocol::ProxyStatusPayload payload =
      protocol::BuildProxyStatusPayload(*listed, floorSeconds(clock_.WallNanos()));
  auto json = protocol::SerializeProxyStatus(payload);
  if (!json) {
    clilog::Logf("Failed to serialize status: %v", json.error());
    return;
  }
  (void)sendV2Control(protocol::Packet{protocol::TypeProxyStatus, sessionID_, std::move(*json)});
}

}  // namespace quibo::proxyrun
