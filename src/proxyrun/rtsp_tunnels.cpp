// The relay's RTSP tunnels as the connection generation sees them: starting one per kind-3
// tunnel, the SETUP port pairs they need, RTSP_RECONNECT and what status reads.

#include <QTimer>
#include <QUdpSocket>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/proofs.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {

namespace {

// A tunnel's task may be the caller: its tunnel goes from the table now and from memory once
// the loop is back.
void releaseLater(TunnelPtr t) {
  QTimer::singleShot(0, [t = std::move(t)]() mutable { t.reset(); });
}

}  // namespace

void Proxy::startTCPTunnel(const TunnelPtr& t) {
  const std::uint16_t id = t->ID;
  TCPTunnelEnv env;
  env.id = id;
  env.server = serverAddr_;
  env.serverPort = t->ServerPort;
  env.connectEnvelope = protocol::BuildTCPTunnelConnectEnvelope(
      AsBytes(apiKey_), protocol::RoleProxy, sessionID_, static_cast<std::uint8_t>(id & 0xFF));
  env.target = t->TargetAddr;
  env.droneRTSP = droneRTSP_;
  env.scope = t->scope;
  env.periods = periods_.tcp_tunnel;
  std::weak_ptr<Tunnel> weak = t;
  auto forget = [this, weak] {
    TunnelPtr tt = weak.lock();
    if (!tt) return;
    auto it = tunnels_.find(tt->ID);
    if (it != tunnels_.end() && it->second == tt) tunnels_.erase(it);
    releaseLater(std::move(tt));
  };
  const std::uint16_t localPort = t->LocalPort;
  env.onReady = [this, id, localPort] { sendTunnelReady(id, localPort); };
  // The entry stays for the server to close or re-declare; a failed tunnel relays nothing, so
  // it does not hold the auto-pull down (hasActiveGCSRTSPTunnel).
  env.onFailed = [this, id](const Error& err) {
    clilog::Logf("Tunnel %d failed: %v", id, err);
    sendTunnelError(id, err.Message());
  };
  env.onServerLost = forget;
  env.mapSetup = [this](std::uint16_t gcs, const ScopePtr& session) { return mapSETUP(gcs, session); };
  env.mappings = [this] { return portMappings_.live(); };
  t->tcpTask = std::make_shared<TCPTunnelTask>(std::move(env));
  t->tcpTask->Start();
}

Result<portMapping> Proxy::allocateProxyPorts(std::uint16_t gcsRTP, const ScopePtr& relay) {
  // The RTCP port follows the RTP port; 65535 has none, and 0 is no port at all.
  if (gcsRTP == 0 || gcsRTP == 65535) {
    return Error::New(clilog::Format("client_port %d leaves no RTP/RTCP port pair", gcsRTP));
  }
  if (auto m = portMappings_.lookupByGCS(gcsRTP)) return *m;
  auto pair = allocateConsecutiveUDP(bindUDP_);
  if (!pair) return pair.error();
  portMapping m;
  m.gcsRTP = gcsRTP;
  m.gcsRTCP = static_cast<std::uint16_t>(gcsRTP + 1);
  m.proxyRTP = pair->rtp.port;
  m.proxyRTCP = pair->rtcp.port;
  m.scope = relay ? relay : scope_;
  portMappings_.store(m);
  clilog::Logf("[RTP MITM] Allocated proxy ports: gcs=%d-%d -> proxy=%d-%d", m.gcsRTP, m.gcsRTCP,
               m.proxyRTP, m.proxyRTCP);
  rtpTunnels_->requestRTPTunnelWithListenerCtx(m.scope, m.gcsRTP, std::move(pair->rtp.sock));
  rtpTunnels_->requestRTPTunnelWithListenerCtx(m.scope, m.gcsRTCP, std::move(pair->rtcp.sock));
  return m;
}

std::optional<std::uint16_t> Proxy::mapSETUP(std::uint16_t gcsRTP, const ScopePtr& relay) {
  auto m = allocateProxyPorts(gcsRTP, relay);
  if (!m) {
    clilog::Logf(
        "[RTP MITM] Allocate proxy ports failed for gcs=%d: %v — falling through to legacy bind",
        gcsRTP, m.error());
    // Only ports that exist: never port 0, never a wrapped RTCP port.
    if (gcsRTP != 0) {
      rtpTunnels_->requestRTPTunnel(gcsRTP);
      if (gcsRTP < 65535) rtpTunnels_->requestRTPTunnel(static_cast<std::uint16_t>(gcsRTP + 1));
    }
    return std::nullopt;
  }
  return m->proxyRTP;
}

bool Proxy::hasActiveGCSRTSPTunnel() const {
  for (const auto& [id, t] : tunnels_) {
    if (t->Type == protocol::TunnelTCPConnect && !(t->tcpTask && t->tcpTask->failed())) return true;
  }
  return false;
}

bool Proxy::rtspConnected() const {
  for (const auto& [id, t] : tunnels_) {
    if (t->Type == protocol::TunnelTCPConnect && t->tcpTask && t->tcpTask->serverConnected()) {
      return true;
    }
  }
  return false;
}

void Proxy::startSimulateAutoPull() {
  if (autoPull_ || scope_->Cancelled()) return;
  AutoPullEnv env;
  env.generation = scope_;
  env.gcsTunnelActive = [this] { return hasActiveGCSRTSPTunnel(); };
  env.rtpTunnelAlive = [this](int port) { return rtpTunnels_->hasRTPTunnel(port); };
  env.requestRTPTunnel = [this](int port, std::unique_ptr<QUdpSocket> sock) {
    rtpTunnels_->requestRTPTunnelWithListenerCtx(scope_, port, std::move(sock));
    rtpTunnels_->markKept(port);
  };
  autoPull_ = std::make_unique<AutoPull>(autoPullOpts_, periods_.autopull, std::move(env));
  autoPull_->Start();
}

void Proxy::handleRTSPReconnect(const protocol::Packet&) {
  clilog::Log("RTSP reconnect requested");
  reconnectRTSPTunnels();
}

void Proxy::reconnectRTSPTunnels() {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->second->Type != protocol::TunnelTCPConnect) {
      ++it;
      continue;
    }
    TunnelPtr t = it->second;
    it = tunnels_.erase(it);
    stopTunnel(t);  // the task closes its camera and server connections
    clilog::Logf("RTSP reconnect: closed RTSP tunnel %d", t->ID);
    releaseLater(std::move(t));
  }
}

}  // namespace quibo::proxyrun
