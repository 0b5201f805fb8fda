// RTSP in bridging mode: the client asks for an RTSP tunnel and gets kind 4 on the TCP listener;
// each of its proven connections there makes the fake open a kind-3 "@rtsp" tunnel on the relay,
// whose proven connection is then paired with the client's.

#include <QTcpSocket>

#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace quibo::testsupport {

namespace wire = fakewire;

void FakeRelayServer::EnableRTSP(const FakeRTSPConfig& cfg) {
  std::lock_guard lock(mu_);
  rtsp_ = cfg;
  rtsp_stats_ = {};
  rtsp_next_ = 0;
}

FakeRTSPStats FakeRelayServer::RTSPStats() const {
  std::lock_guard lock(mu_);
  return rtsp_stats_;
}

bool FakeRelayServer::WaitForRTSP(const std::function<bool(const FakeRTSPStats&)>& pred,
                                  int timeout_ms) const {
  return waitLocked([&] { return pred(rtsp_stats_); }, timeout_ms);
}

bool FakeRelayServer::rtspLocked(const FakeDatagram& d, const Peer& peer, std::uint8_t role,
                                 std::vector<Out>& out) {
  const FakeHeader& h = d.header;
  if (role != wire::RoleClient || h.tunnel_id != 0 || h.type != wire::TypeRequestTunnel) {
    return false;
  }
  const auto r = wire::ReadRequestTunnel(h.payload);
  if (!r) return true;
  ++rtsp_stats_.requests;
  if (rtsp_->refuse) {
    out.push_back({wire::RequestTunnelNACK(peer.session_id, r->request_id, 2), peer.at});
    return true;
  }
  out.push_back({wire::OpenTunnel(peer.session_id, {rtsp_->client_tunnel_id, wire::TunnelTCPListen,
                                                    tcp_port_, rtsp_->client_local_port, ""}),
                 peer.at});
  return true;
}

FakeRelayServer::TcpLink* FakeRelayServer::rtspProvenLocked(TcpLink* link,
                                                            const FakeProofCheck& c,
                                                            std::vector<Out>& out) {
  if (c.role == wire::RoleClient) {
    if (c.tunnel_id != static_cast<std::uint8_t>(rtsp_->client_tunnel_id & 0xFF)) return nullptr;
    auto& relays = peers_[wire::RoleProxy];
    auto it = relays.find(c.session_id);
    if (it == relays.end() || !it->second.proven) return nullptr;  // held open, never paired
    const auto id = freeTunnelIdLocked(
        c.session_id, true, static_cast<std::uint16_t>(rtsp_->relay_tunnel_base + rtsp_next_++));
    if (id == 0) return nullptr;  // every id is taken: the connection is held, never paired
    rtsp_waiting_[id] = link;
    ++rtsp_stats_.relay_tunnels;
    out.push_back({wire::OpenTunnel(c.session_id, {id, wire::TunnelTCPConnect, tcp_port_, 0,
                                                   "@rtsp"}),
                   it->second.at});
    return nullptr;
  }
  auto it = rtsp_waiting_.find(c.tunnel_id);  // the envelope names the low byte
  for (auto w = rtsp_waiting_.begin(); w != rtsp_waiting_.end(); ++w) {
    if (static_cast<std::uint8_t>(w->first & 0xFF) == c.tunnel_id) it = w;
  }
  if (it == rtsp_waiting_.end()) return nullptr;
  TcpLink* client = it->second;
  rtsp_relay_open_[link] = static_cast<std::uint8_t>(it->first & 0xFF);
  rtsp_waiting_.erase(it);
  ++rtsp_stats_.pairs;
  return client;
}

void FakeRelayServer::rtspClosedLocked(TcpLink* link) {
  rtsp_relay_open_.erase(link);
  for (auto it = rtsp_waiting_.begin(); it != rtsp_waiting_.end();) {
    it = it->second == link ? rtsp_waiting_.erase(it) : std::next(it);
  }
}

}  // namespace quibo::testsupport
