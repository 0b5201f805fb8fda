/*
 * Takes each datagram from the relay server, decodes it once and routes it by tunnel number:
 * tunnel data goes into that tunnel's inbound queue, control messages go through handlePacket to
 * handleControl. The control side opens, re-registers and drops the entries of tunnels_, the table
 * that the data side looks up for every payload. A tunnel is entered in the table first and
 * started later from the event loop, so code here has to cope with entries that are not running
 * yet. Stopping a tunnel means cancelling its scope, and removing it from the table is a separate
 * step.
 */
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>

#include "base/bytes.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "proxyrun/proxyrun.h"
#include "udpreg/udpreg.h"

namespace quibo::proxyrun {
namespace {

// The log text in reRegisterTunnel spells this count out as "/3", so the two must change together.
constexpr int kReRegisterAttempts = 3;


}  // namespace

void Proxy::handleDatagram(ByteView datagram) {
  // Set before decoding, so even a datagram with an invalid envelope counts as hearing from the
  // server. lastAckTime_ is stricter: handlePacket sets it for decoded control messages.
  lastServerHeard_ = clock_.Now();
  auto env = protocol::DecodeEnvelope(datagram);
  if (!env) {
    clilog::Logf("Invalid v2 envelope (%d bytes): %v", datagram.size(), env.error());
    return;
  }
  if (env->TunnelID != protocol::TunnelIDControl) {
    const int id = env->TunnelID;
    if (env->Type != protocol::TypeTunnelData) {
      clilog::Logf("Tunnel %d: unexpected v2 type %#x", id, env->Type);
      return;
    }
    const std::size_t n = env->Payload.size();
    // Counted before the tunnel is looked up, so payloads dropped below are included in the total.
    tunnelBytesFromServer_ += n;
    auto it = tunnels_.find(env->TunnelID);
    // An entry alone is not enough. handleOpenTunnel stores a tunnel before it is started, and
    // data that arrives while it has no inbound queue is dropped like data for an unknown number.
    if (it == tunnels_.end() || !it->second->inbound) {
      if (unknownDrops_.Tick()) {
        clilog::Logf(
            "WARN: TunnelData for unregistered tunnel %d dropped (drop #%d, %dB, registered=%v) — "
            "no consumer bound on this side",
            id, unknownDrops_.Count(), n, registeredTunnelIDs());
      }
      return;
    }
    const ByteView payload = env->Payload;
    // payload is only a view, so its bytes are copied into the queue's slot. When the queue
    // refuses the push, this newest payload is dropped instead of waiting, which keeps one slow
    // tunnel from holding up the others.
    if (!it->second->inbound->TryPushWith(
            [payload](Bytes& slot) { slot.assign(payload.begin(), payload.end()); })) {
      if (backpressureDrops_.Tick()) {
        clilog::Logf("WARN: tunnel %d inbound full — dropped %dB on backpressure (drop #%d)", id,
                     n, backpressureDrops_.Count());
      }
    }
    return;
  }
  handlePacket(protocol::ToPacket(*env));
}

// Any control message sets haveAck_, a refusal included: it means that the server has answered,
// while registered_ says whether it accepted us.
void Proxy::handlePacket(const protocol::Packet& pkt) {
  haveAck_ = true;
  lastAckTime_ = clock_.Now();
  if (liveness_) liveness_->ControlMessage();
  handleControl(pkt);
  // The server knows this generation: the camera's video has somewhere to go. After the
  // message's own handling, so that an ACK's requests asked again are not asked twice.
  if (pkt.Type != protocol::TypeRegisterNACK) startVideo();
}

void Proxy::handleControl(const protocol::Packet& pkt) {
  switch (pkt.Type) {
    case protocol::TypeACK: {
      registered_ = true;
      // Asked once and kept, because both tests below must judge the same answer. Without
      // liveness_ it counts as First, and no request is repeated.
      const auto answer = liveness_ ? liveness_->Answered() : protocol::Liveness::Answer::First;
      clilog::Log("Registered with server");
      if (rtpTunnels_) {
        // A repeated registration: the requests of the generation's start may have been lost.
        // One written after the server fell quiet: it may have restarted and forgotten them all.
        if (answer == protocol::Liveness::Answer::Repeat) rtpTunnels_->requestAgain(false);
        if (answer == protocol::Liveness::Answer::Probe) rtpTunnels_->requestAgain(true);
      }
      if (sensorFwd_) sensorFwd_->Replay();
      break;
    }
    case protocol::TypeOpenTunnel:
      handleOpenTunnel(pkt);
      break;
    case protocol::TypeRegisterNACK:
      handleRegisterNACK(pkt);
      break;
    case protocol::TypeRequestTunnelNACK:
      rtpTunnels_->handleRequestTunnelNACK(pkt.Payload);
      break;
    case protocol::TypeRTSPReconnect:
      handleRTSPReconnect(pkt);
      break;
    case protocol::TypeRecording:
      handleRecording(pkt);
      break;
    case protocol::TypeDetectionArm:
      startDetectionGrab(protocol::ParseDetectionArmPayload(pkt.Payload));
      break;
    case protocol::TypeDetectionDisarm:
      stopDetectionGrab();
      break;
    // Types not listed above go to the protocol's shared handler, which reaches back into this
    // proxy through the callbacks of controlPeer().
    default:
      protocol::HandleControlMessage(pkt, controlPeer());
  }
}

// Built afresh for each message. The callbacks capture this and the link is passed by address, so
// the result must not outlive the proxy.
protocol::ControlPeer Proxy::controlPeer() {
  return {
      .peerName = "client",
      .link = &link_,
      .dropTunnel = [this](std::uint16_t id, const std::string& why) { dropTunnelLocal(id, why); },
      .tunnelTimedOut = [this](std::uint16_t id) { handleTunnelTimeout(id); },
      .peerStatus = [this](const protocol::PeerStatusPayload& p) { handlePeerStatus(p); },
  };
}

void Proxy::handleTunnelTimeout(std::uint16_t id) {
  // Must come before the drop: sinkPortForTunnel reads the tunnel's table entry, which
  // dropTunnelLocal erases.
  const int sinkPort = sinkPortForTunnel(id);
  dropTunnelLocal(id, "server-side idle timeout");
  if (sinkPort > 0 && rtpSink_) rtpSink_->reestablishSink(sinkPort);
}

// Returns the sink's port if this tunnel feeds the sink, else 0. With RTPSinkPort 5600, a UDP
// forward tunnel on local port 5600 gives 5600, while one on 5602, a tunnel of another type or an
// unknown number gives 0.
int Proxy::sinkPortForTunnel(std::uint16_t id) const {
  if (rtpOpts_.RTPSinkPort <= 0) return 0;
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return 0;
  const Tunnel& t = *it->second;
  if (t.Type != protocol::TunnelUDPForward || t.LocalPort != rtpOpts_.RTPSinkPort) return 0;
  return rtpOpts_.RTPSinkPort;
}

// Once per generation, when the server first speaks (startVideo): a sink bind failure is logged
// and not retried. It does not wait for the registration's ACK, which may be lost while the
// server has registered us and answers keepalives.
void Proxy::startSink() {
  if (rtpOpts_.RTPSinkPort <= 0 || rtpSink_ || scope_->Cancelled()) return;
  // The pointer is set before the bind is tried and is not cleared here on failure, so the check
  // above turns later calls into no-ops.
  rtpSink_ = std::make_unique<RTPSink>(
      *rtpTunnels_, scope_,
      RTPSinkOptions{rtpOpts_.RTPSinkPort, rtpOpts_.RTPCodec, rtpOpts_.OnSinkStatus});
  rtpSink_->startRTPSink();
}

void Proxy::handleRegisterNACK(const protocol::Packet& pkt) {
  // Read before Answered(), since counting this refusal as an answer may end the outstanding
  // probe.
  const bool probe = liveness_ && liveness_->ProbeOutstanding();
  if (liveness_) (void)liveness_->Answered();  // a refusal is an answer: no repeat
  const std::string reason = protocol::ParseRegisterNACK(pkt.Payload).Reason;
  // All three conditions matter. Without a probe or an earlier acceptance, "in use" points to
  // another process holding the session, and a different reason is a real rejection even during a
  // probe.
  if (probe && registered_ && reason.find("in use") != std::string::npos) {
    // The registration went out again after a silence; the server still holds the session for
    // this generation, so the link dropped out and nothing needs rebuilding.
    clilog::Logf("Server still holds the session (%s), carrying on", LogSafe(reason));
    return;
  }
  registered_ = false;
  clilog::Logf("ERROR: Registration rejected by server: %s", LogSafe(reason));
  if (reason.find("in use") != std::string::npos) {
    clilog::Log(
        "ERROR: Another process is already connected with this session — is another quibo "
        "proxy/client running (old CLI, GUI, brew install)? Stop it or use a different session.");
  } else {
    clilog::Log("ERROR: Check your -api-key and -session flags");
  }
}

void Proxy::handlePeerStatus(const protocol::PeerStatusPayload& p) {
  peerStatusReceived_ = true;
  if (p.Status == protocol::PeerStatusUp) {
    peerUp_ = true;
    clilog::Log("Client connected");
    return;
  }
  // Every status other than Up is treated as the client being gone.
  peerUp_ = false;
  std::vector<std::uint16_t> ids;
  // The table is emptied before any tunnel is stopped, so code that runs on a cancel finds no
  // stale entries and cannot alter the map being walked. The clear() is needed because a
  // moved-from map has no guaranteed content.
  auto table = std::move(tunnels_);
  tunnels_.clear();
  for (auto& [id, t] : table) {
    stopTunnel(t);
    ids.push_back(id);
  }
  clilog::Logf("Client disconnected — closed %d tunnel(s) %v; they re-open on the next pairing",
               ids.size(), ids);
}

void Proxy::handleOpenTunnel(const protocol::Packet& pkt) {
  auto p = protocol::ParseOpenTunnel(pkt.Payload);
  if (!p) {
    clilog::Logf("Invalid OPEN_TUNNEL: %v", p.error());
    return;
  }
  // Resolved before the comparison below because TargetAddr holds the resolved form; a raw
  // "@rtsp_target" would look like a changed target each time.
  const std::string target = resolveAddr(p->TargetAddr);
  if (auto it = tunnels_.find(p->TunnelID); it != tunnels_.end()) {
    // This copy keeps the tunnel alive after the erase, for stopTunnel and the log line.
    TunnelPtr old = it->second;
    // The same type and target mean the running tunnel can stay: its scope and queue are untouched
    // and only its registration is sent again.
    if (old->Type == p->Type && old->TargetAddr == target) {
      clilog::Logf(
          "Tunnel %d already exists, re-registering for relay (qib-6enx post-reconnect heal)",
          p->TunnelID);
      reRegisterTunnel(old);
      return;
    }
    tunnels_.erase(it);
    stopTunnel(old);
    clilog::Logf(
        "Tunnel %d re-declared as type=%d target=%s (was type=%d target=%s) — rebuilding "
        "(stale-type heal)",
        p->TunnelID, p->Type, LogSafe(target), old->Type, LogSafe(old->TargetAddr));
  }
  clilog::Logf("Opening tunnel: id=%d type=%d server_port=%d target=%s", p->TunnelID, p->Type,
               p->ServerPort, LogSafe(target));
  auto t = std::make_shared<Tunnel>();
  t->ID = p->TunnelID;
  t->Type = p->Type;
  t->ServerPort = p->ServerPort;
  t->LocalPort = p->LocalPort;
  t->TargetAddr = target;
  // A scope of its own lets stopTunnel end this tunnel without touching the rest of the
  // generation.
  t->scope = scope_->NewChild();
  tunnels_[t->ID] = t;
  // Started from the loop, after this message is handled; a tunnel dropped meanwhile stays idle.
  if (!link_.socket()) return;  // nothing to start or answer on
  // The weak pointer keeps the timer from prolonging a dropped tunnel's life. The cancel check is
  // still needed, as something else may hold the tunnel after it was stopped. With the socket as
  // context, Qt discards the call if the socket is destroyed first.
  std::weak_ptr<Tunnel> weak = t;
  QTimer::singleShot(0, link_.socket(), [this, weak] {
    if (auto tt = weak.lock(); tt && !tt->scope->Cancelled()) startTunnel(tt);
  });
}

// The two connect types return early because they answer the server themselves when their outcome
// is known; falling through would answer twice. The forward and unsupported types have their
// result at once and share the answer at the end.
void Proxy::startTunnel(const TunnelPtr& t) {
  Result<void> r;
  switch (t->Type) {
    case protocol::TunnelUDPConnect:
      startUDPConnect(t);  // answers once a host name among its addresses is looked up
      return;
    case protocol::TunnelTCPConnect:
      startTCPTunnel(t);  // answers the server once its own dial is done
      return;
    case protocol::TunnelUDPForward:
      r = connectRTPTunnel(t);
      break;
    default:
      r = Error::New(clilog::Format("unsupported tunnel type for proxy: %d", t->Type));
  }
  answerTunnel(t, r);
}

void Proxy::answerTunnel(const TunnelPtr& t, const Result<void>& r) {
  if (!r) {
    clilog::Logf("Tunnel %d failed: %v", t->ID, r.error());
    sendTunnelError(t->ID, r.error().Message());
    return;
  }
  sendTunnelReady(t->ID, t->LocalPort);
}

Result<void> Proxy::connectRTPTunnel(const TunnelPtr& t) {
  const std::uint16_t id = t->ID;
  // Camera datagrams read in one batch go to the server in one write (the pacer's
  // retransmissions run from the loop, outside any read, and are written one by one).
  RTPServerSender send = [this, id](ByteView d) { return link_.gatherV2TunnelData(id, d); };
  const int port = t->LocalPort;
  // The registration envelope is built when the retry is run, and the scope and observed flag come
  // from whoever runs it.
  RTPRegRetry retry = [this, id, port](const ScopePtr& scope,
                                       std::shared_ptr<const std::atomic<bool>> observed) {
    (void)udpreg::Retry(scope, link_.socket(),
                        protocol::BuildTunnelRegisterEnvelope(AsBytes(apiKey_), protocol::RoleProxy,
                                                              sessionID_,
                                                              static_cast<std::uint8_t>(id & 0xFF)),
                        std::move(observed), clilog::Format("RTP proxy reg port %d", port));
  };
  return rtpTunnels_->connectRTPTunnel(t->LocalPort, std::move(send), t->inbound, retry);
}

// The repeats run under the tunnel's own scope, so dropping the tunnel also ends them.
void Proxy::reRegisterTunnel(const TunnelPtr& t) {
  const std::uint16_t id = t->ID;
  link_.WriteRepeated(t->scope,
                      protocol::BuildTunnelRegisterEnvelope(AsBytes(apiKey_), protocol::RoleProxy, sessionID_,
                                                            static_cast<std::uint8_t>(id & 0xFF)),
                      kReRegisterAttempts, periods_.reregister, [id](int n, const Error& err) {
                        clilog::Logf("Tunnel %d re-register write %d/3: %v", id, n, err);
                      });
}

void Proxy::sendTunnelReady(std::uint16_t id, std::uint16_t port) {
  (void)sendV2Control(
      protocol::Packet{protocol::TypeTunnelReady, sessionID_, protocol::SerializeTunnelReady(id, port)});
}

void Proxy::sendTunnelError(std::uint16_t id, const std::string& text) {
  (void)sendV2Control(
      protocol::Packet{protocol::TypeTunnelError, sessionID_, protocol::SerializeTunnelError(id, text)});
}

// Leaves tunnels_ alone; callers take the entry out themselves, before the cancel. A tunnel
// without a scope is accepted.
void Proxy::stopTunnel(const TunnelPtr& t) {
  if (t->scope) t->scope->Cancel();
}

void Proxy::dropTunnelLocal(std::uint16_t id, const std::string& reason) {
  auto it = tunnels_.find(id);
  // An unknown number is silently ignored, so dropping the same tunnel twice does no harm.
  if (it == tunnels_.end()) return;
  TunnelPtr t = it->second;
  tunnels_.erase(it);
  stopTunnel(t);
  clilog::Logf("Dropped tunnel: id=%d reason=%s", id, reason);
}

std::vector<std::uint16_t> Proxy::registeredTunnelIDs() const {
  std::vector<std::uint16_t> ids;
  for (const auto& [id, t] : tunnels_) {
    // The same test as in handleDatagram, so the warning there lists exactly the tunnels that
    // could have taken data.
    if (t->inbound) ids.push_back(id);
  }
  return ids;  // the map is ordered, so ascending
}

// Replaces a symbolic "@name" target with the configured drone address; other text passes through
// unchanged. With droneRTSP_ set to "cam:554", "@rtsp_target" gives "cam:554" and
// "@rtsp_target:8554" gives "cam:8554".
std::string Proxy::resolveAddr(const std::string& addr) const {
  if (addr.empty() || addr[0] != '@') return addr;
  std::string rest = addr.substr(1);
  std::string name = rest, port;
  bool hasPort = false;
  if (auto c = rest.find(':'); c != std::string::npos) {
    name = rest.substr(0, c);
    port = rest.substr(c + 1);
    hasPort = true;
  }
  const std::string suffix = "_target";
  // The suffix is optional: "@rtsp" and "@rtsp_target" name the same target.
  if (name.size() >= suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  const std::string* configured = nullptr;
  if (name == "rtsp") configured = &droneRTSP_;
  if (name == "mavlink") configured = &droneMavlink_;
  if (!configured || configured->empty()) {
    clilog::Logf("Unknown target: %s (from %s)", LogSafe(name), LogSafe(addr));
    // An unknown or unconfigured name comes back with its "@" still in place, so callers cannot
    // take the result for a resolved address.
    return addr;
  }
  if (!hasPort) return *configured;
  std::string host, cport;
  // A configured value that does not split into host and port is used whole as the host, so "cam"
  // with port 8554 becomes "cam:8554".
  if (!SplitHostPort(*configured, host, cport) || host.empty()) host = *configured;
  // A host with colons in it is an IPv6 literal; without brackets its last group could not be told
  // from the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace quibo::proxyrun
