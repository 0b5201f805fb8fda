/*
 * Turns the server's datagrams into tunnel work. handleDatagram decodes each envelope and passes a
 * control message to handlePacket or queues tunnel data for the tunnel its id names. An open
 * request puts an entry in tunnels_, starts it from the event loop and answers ready or error,
 * while RTSP tunnels skip that start and share one listener. A drop, a changed re-declaration or a
 * departed proxy takes the entry out of the table first and then runs teardown, whose cancelled
 * scope tells pending callbacks to do nothing. tunnels_ is used without a lock, so these calls
 * belong on one thread.
 */
#include <QTimer>
#include <QUdpSocket>

#include "base/host_port.h"
#include "base/log_safe.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/proofs.h"

namespace quibo::clientrun {
namespace {

// The log line in reRegisterTunnel spells this count out as 3, so the two change together.
constexpr int kReRegisterAttempts = 3;

}  // namespace

std::string nackReasonString(std::uint8_t reason) {
  switch (reason) {
    case protocol::NACKReasonNoClient:
      return "client not connected";
    case protocol::NACKReasonPortExhausted:
      return "server ports exhausted";
    case protocol::NACKReasonDuplicate:
      return "duplicate request";
    default:
      return "unknown";
  }
}

void Client::handleDatagram(ByteView datagram) {
  auto env = protocol::DecodeEnvelope(datagram);
  if (!env) {
    clilog::Logf("Invalid v2 envelope (%d bytes): %v", datagram.size(), env.error());
    return;
  }
  if (env->TunnelID == protocol::TunnelIDControl) {
    handlePacket(protocol::ToPacket(*env));
    return;
  }
  if (env->Type != protocol::TypeTunnelData) {
    clilog::Logf("Tunnel %d: unexpected v2 type %#x", env->TunnelID, env->Type);
    return;
  }
  // Counted before the lookup, so bytes for an unknown tunnel are in the total too.
  tunnelBytesFromServer_ += env->Payload.size();
  auto it = tunnels_.find(env->TunnelID);
  if (it == tunnels_.end() || !it->second->inbound) return;  // unknown or RTSP: dropped quietly
  // Stamped before the push, so arriving data counts as activity even while a full queue drops it.
  stampTunnelActivity();
  tunnelDataSeen_ = true;
  noteStream(it->second->Type);
  // A full queue drops; the reader never waits for a tunnel.
  const ByteView payload = env->Payload;
  (void)it->second->inbound->TryPushWith(
      [payload](Bytes& slot) { slot.assign(payload.begin(), payload.end()); });
}

void Client::handlePacket(const protocol::Packet& pkt) {
  // Done ahead of the switch: a control packet of whatever type, even a refusal, shows that the
  // server is there.
  lastAckTime_ = clock_.Now();
  heardServer_ = true;
  if (liveness_) liveness_->ControlMessage();
  switch (pkt.Type) {
    case protocol::TypeACK: {
      // Without liveness_ the answer counts as First, so an ACK then never requests the RTSP
      // tunnel again.
      const auto answer = liveness_ ? liveness_->Answered() : protocol::Liveness::Answer::First;
      clilog::Log("Registered with server");
      // A registration written after a silence: the server may have restarted and forgotten
      // the ground station's RTSP tunnel.
      if (answer == protocol::Liveness::Answer::Probe && findRTSPTunnel()) requestRTSPTunnel();
      break;
    }
    case protocol::TypeOpenTunnel:
      handleOpenTunnel(pkt);
      break;
    case protocol::TypeRegisterNACK: {
      // Asked before Answered records the refusal as the answer, because the test below needs to
      // know whether a probe was waiting.
      const bool probe = liveness_ && liveness_->ProbeOutstanding();
      if (liveness_) (void)liveness_->Answered();  // a refusal is an answer: no repeat
      const std::string reason = protocol::ParseRegisterNACK(pkt.Payload).Reason;
      // The match is on the reason's text, so it depends on the server's wording. The same text
      // with no probe outstanding is reported as a rejection.
      if (probe && reason.find("in use") != std::string::npos) {
        // Written again after a silence: the server still holds the session for this
        // generation, so the link dropped out and nothing needs rebuilding.
        clilog::Logf("Server still holds the session (%s), carrying on", LogSafe(reason));
        break;
      }
      clilog::Logf("ERROR: Registration rejected by server: %s", LogSafe(reason));
      clilog::Log("ERROR: Check your -api-key and -session flags");
      break;
    }
    case protocol::TypeRequestTunnelNACK:
      handleRequestTunnelNACK(pkt);
      break;
    case protocol::TypeWaitPeer:
      streams_->proxyUp = false;  // the server waits for the field proxy: it is not there
      protocol::HandleControlMessage(pkt, controlPeer());
      break;
    default:
      protocol::HandleControlMessage(pkt, controlPeer());
  }
}

// The callbacks capture this, so the returned value must not outlive the client. Both tunnel
// callbacks end in dropTunnelLocal and differ only in where the reason comes from.
protocol::ControlPeer Client::controlPeer() {
  return {
      .peerName = "proxy",
      .link = &link_,
      .dropTunnel = [this](std::uint16_t id, const std::string& why) { dropTunnelLocal(id, why); },
      .tunnelTimedOut =
          [this](std::uint16_t id) { dropTunnelLocal(id, "server-side idle timeout"); },
      .peerStatus = [this](const protocol::PeerStatusPayload& p) { handlePeerStatus(p); },
  };
}

void Client::handleRequestTunnelNACK(const protocol::Packet& pkt) {
  auto p = protocol::ParseRequestTunnelNACK(pkt.Payload);
  if (!p) {
    clilog::Logf("Invalid REQUEST_TUNNEL_NACK: %v", p.error());
    return;
  }
  lastTunnelNACK_ = *p;
  clilog::Logf("RTSP tunnel rejected by server: %s (reqID=%d)", nackReasonString(p->Reason),
               p->RequestID);
}

void Client::handlePeerStatus(const protocol::PeerStatusPayload& p) {
  if (p.Status == protocol::PeerStatusUp) {
    clilog::Log("Proxy connected");
    proxyGone_ = false;
    streams_->proxyUp = true;
    return;
  }
  clilog::Log("Proxy disconnected");
  proxyGone_ = true;
  streams_->proxyUp = false;
  // The table is emptied before the first teardown, so a lookup made while they run finds no
  // half-closed tunnel.
  auto table = std::move(tunnels_);
  tunnels_.clear();
  for (auto& [id, t] : table) teardown(t);
}

std::uint16_t Client::replacedLocalPort(std::uint8_t kind, std::uint16_t announced) const {
  const std::string* listen = nullptr;
  if (kind == protocol::TunnelUDPListen) listen = &mavlinkListen_;
  if (kind == protocol::TunnelTCPListen) listen = &rtspListen_;
  if (!listen) return announced;
  std::string host, port;
  if (!SplitHostPort(*listen, host, port)) return announced;
  if (auto p = ParsePort(port)) return *p;
  return announced;
}

void Client::handleOpenTunnel(const protocol::Packet& pkt) {
  auto p = protocol::ParseOpenTunnel(pkt.Payload);
  if (!p) {
    clilog::Logf("Invalid OPEN_TUNNEL: %v", p.error());
    return;
  }
  // Worked out before the comparison because old->LocalPort holds the replaced port too. Comparing
  // the announced one would make a plain repeat look like a change whenever the setting overrides
  // it.
  const std::uint16_t localPort = replacedLocalPort(p->Type, p->LocalPort);
  if (auto it = tunnels_.find(p->TunnelID); it != tunnels_.end()) {
    // A reference of its own: the tunnel must outlive the erase below, as teardown and the log
    // line still use it.
    TunnelPtr old = it->second;
    if (old->Type == p->Type && old->LocalPort == localPort && old->TargetAddr == p->TargetAddr) {
      clilog::Logf(
          "Tunnel %d already exists, re-registering for relay (qib-6enx post-reconnect heal)",
          p->TunnelID);
      reRegisterTunnel(old);
      return;
    }
    // Whatever else the id now stands for, the old tunnel's socket and queue must not serve it.
    tunnels_.erase(it);
    teardown(old);
    clilog::Logf(
        "Tunnel %d re-declared as type=%d local_port=%d target=%s (was type=%d local_port=%d "
        "target=%s) — rebuilding",
        p->TunnelID, p->Type, localPort, LogSafe(p->TargetAddr), old->Type, old->LocalPort,
        LogSafe(old->TargetAddr));
  }
  auto t = std::make_shared<Tunnel>();
  t->ID = p->TunnelID;
  t->Type = p->Type;
  t->ServerPort = p->ServerPort;
  t->LocalPort = localPort;
  t->TargetAddr = p->TargetAddr;
  // teardown cancels this child scope, which stops the one tunnel and leaves its siblings running.
  t->scope = scope_->NewChild();
  if (t->Type == protocol::TunnelTCPListen) {
    openRTSPTunnel(t);
    return;
  }
  clilog::Logf("Opening tunnel: id=%d type=%d server_port=%d local_port=%d", t->ID, t->Type,
               t->ServerPort, t->LocalPort);
  // The queue exists before the socket does, so data that arrives ahead of the deferred start is
  // kept; handleDatagram drops data for a tunnel without a queue.
  t->inbound = std::make_shared<BoundedQueue<Bytes>>(kTunnelQueueCapacity);
  tunnels_[t->ID] = t;
  stampTunnelActivity();
  if (t->Type == protocol::TunnelUDPListen) streams_->mavlinkOpened = true;
  if (!link_.socket()) return;  // nothing to start or answer on
  // Started from the loop, after this message is handled; a tunnel dropped meanwhile stays idle.
  std::weak_ptr<Tunnel> weak = t;
  // The weak pointer keeps a pending start from holding a dropped tunnel alive, and the scope
  // check covers one that is still referenced elsewhere. Qt discards the call if the link's socket
  // is destroyed first.
  QTimer::singleShot(0, link_.socket(), [this, weak] {
    if (auto tt = weak.lock(); tt && !tt->scope->Cancelled()) startTunnel(tt);
  });
}

// The generation's RTSP listener serves every RTSP tunnel; the tunnel is stored for routing and
// answered ready only while that listener listens.
void Client::openRTSPTunnel(const TunnelPtr& t) {
  // No inbound queue is set here, and that is what makes handleDatagram drop tunnel data sent to
  // this id.
  tunnels_[t->ID] = t;
  stampTunnelActivity();
  if (!rtspListening_) {
    clilog::Logf("Tunnel %d failed: %v", t->ID, rtspListenError_);
    sendTunnelError(t->ID, rtspListenError_.Message());
    return;
  }
  clilog::Logf(
      "Tunnel %d: RTSP listener already active on port %d, skipping bind (tunnel stored for "
      "routing)",
      t->ID, t->LocalPort);
  // The ready answer goes out before the waiting connections are served, so whatever they start
  // follows it.
  sendTunnelReady(t->ID, t->LocalPort);
  serveWaitingRTSPConnections();
}

// handleOpenTunnel sends RTSP listen tunnels to openRTSPTunnel instead, so from there the default
// case meets only kinds this client cannot run.
void Client::startTunnel(const TunnelPtr& t) {
  if (t->scope->Cancelled()) return;
  switch (t->Type) {
    case protocol::TunnelUDPListen:
      openUDPListen(t);  // answers once its address is known
      return;
    case protocol::TunnelUDPForward:
      answerTunnel(t, startUDPForward(t));
      return;
    default:
      answerTunnel(t, Error::New(clilog::Format(
                          "unsupported tunnel type for client: %d (expected LISTEN or FORWARD types)",
                          t->Type)));
  }
}

void Client::answerTunnel(const TunnelPtr& t, const Result<void>& started) {
  if (!started) {
    clilog::Logf("Tunnel %d failed: %v", t->ID, started.error());
    sendTunnelError(t->ID, started.error().Message());
    return;
  }
  // Reports the port after any local override, which may differ from the one the server announced.
  sendTunnelReady(t->ID, t->LocalPort);
}

// Socket, queue and table entry stay as they are; only the registration is written again. The
// callback captures the id alone, so it does not keep the tunnel alive.
void Client::reRegisterTunnel(const TunnelPtr& t) {
  const std::uint16_t id = t->ID;
  link_.WriteRepeated(t->scope,
                      protocol::BuildTunnelRegisterEnvelope(AsBytes(apiKey_), protocol::RoleClient, sessionID_,
                                                            static_cast<std::uint8_t>(id & 0xFF)),
                      kReRegisterAttempts, periods_.reregister, [id](int n, const Error& err) {
                        clilog::Logf("Tunnel %d re-register write %d/3: %v", id, n, err);
                      });
}

void Client::sendTunnelReady(std::uint16_t id, std::uint16_t port) {
  (void)sendV2Control(protocol::Packet{protocol::TypeTunnelReady, sessionID_,
                                       protocol::SerializeTunnelReady(id, port)});
}

void Client::sendTunnelError(std::uint16_t id, const std::string& text) {
  (void)sendV2Control(protocol::Packet{protocol::TypeTunnelError, sessionID_,
                                       protocol::SerializeTunnelError(id, text)});
}

// Each part is tested because a tunnel can go before its deferred start has created any of them.
// The scope is cancelled first, so callbacks that check it already see the tunnel as gone when the
// socket is aborted.
void Client::teardown(const TunnelPtr& t) {
  if (t->scope) t->scope->Cancel();
  if (t->counterLine) t->counterLine->stop();
  if (t->localConn) t->localConn->abort();
  if (t->forward) {
    // The counters are read while the forward still exists and added to retiredForward_, so its
    // totals survive it. After the reset a second teardown finds no forward and adds nothing
    // twice.
    UDPForwardStatus last = t->forward->Status();
    last.NackQueueDepth = 0;  // a gone emitter has nothing queued
    retiredForward_ += last;
    t->forward.reset();
  }
}

void Client::dropTunnelLocal(std::uint16_t id, const std::string& reason) {
  auto it = tunnels_.find(id);
  // An unknown id is ignored, so a drop that arrives twice does nothing the second time.
  if (it == tunnels_.end()) return;
  TunnelPtr t = it->second;
  tunnels_.erase(it);
  teardown(t);
  clilog::Logf("Dropped tunnel: id=%d reason=%s", id, reason);
}

}  // namespace quibo::clientrun
