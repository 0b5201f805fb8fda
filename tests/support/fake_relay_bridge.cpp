// Bridging mode of the fake relay server: a relay and a client of one session are paired and
// their tunnel data passes from one to the other.

#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace quibo::testsupport {

namespace wire = fakewire;

namespace {

// Describes the tunnel one side is told to open. A configured server port of 0 stands for the
// relay's own UDP port, passed in as udp_port.
wire::OpenTunnelSpec sideSpec(const FakeBridgeConfig& c, std::uint8_t role, quint16 udp_port) {
  if (role == wire::RoleProxy) {
    return {c.relay_tunnel_id, c.relay_kind,
            c.relay_server_port != 0 ? c.relay_server_port : udp_port, c.relay_local_port,
            c.relay_target};
  }
  return {c.client_tunnel_id, c.client_kind,
          c.client_server_port != 0 ? c.client_server_port : udp_port, c.client_local_port,
          c.client_target};
}

// The header carries the tunnel id in one byte, so only the low byte is compared: a configured
// 0x0102 appears as 0x02.
std::uint8_t sideTunnel(const FakeBridgeConfig& c, std::uint8_t role) {
  return static_cast<std::uint8_t>((role == wire::RoleProxy ? c.relay_tunnel_id
                                                             : c.client_tunnel_id) &
                                   0xFF);
}

}  // namespace

// Decides what one datagram causes and appends the replies to out; nothing is sent here. The
// sender is known by its address and port, which also yield its role.
void FakeRelayServer::bridgeLocked(const FakeDatagram& d, std::vector<Out>& out) {
  const FakeHeader& h = d.header;
  const FakeBridgeConfig& cfg = *bridge_;
  const Sender from{d.sender, d.sender_port};
  std::uint8_t role = 0;
  Peer* peer = peerAtLocked(d.sender, d.sender_port, &role);

  if (h.tunnel_id == 0 && h.type == wire::TypeRegister) {
    const auto reg = wire::ReadRegister(h.payload);
    // A malformed registration or one with another role gets no reply at all.
    if (!reg || (reg->role != wire::RoleProxy && reg->role != wire::RoleClient)) return;
    const std::uint32_t sid = h.session_id;
    // A configured refusal wins even over a registration whose proof was good.
    if (nack_reason_) {
      out.push_back({wire::RegisterNACK(sid, *nack_reason_), from});
      return;
    }
    if (peer == nullptr || !peer->proven) {
      out.push_back({wire::RegisterNACK(sid, kFakeBadAuthReason), from});
      return;
    }
    out.push_back({wire::Ack(sid), from});
    if (video_ && role == wire::RoleProxy) videoRelayRegisteredLocked(sid, out);
    const std::uint8_t other_role = role == wire::RoleProxy ? wire::RoleClient : wire::RoleProxy;
    auto& others = peers_[other_role];
    auto other = others.find(sid);
    // The side that registers first gets an ACK and a wait notice. When the second one registers,
    // both sides get peer-up and then their tunnel to open. A side that registers again while its
    // partner is proven sets off the same four messages.
    if (other == others.end() || !other->second.proven) {
      out.push_back({wire::WaitPeer(sid), from});
      return;
    }
    const Peer& relay = role == wire::RoleProxy ? *peer : other->second;
    const Peer& client = role == wire::RoleProxy ? other->second : *peer;
    out.push_back({wire::PeerStatus(sid, wire::PeerStatusUp), relay.at});
    out.push_back({wire::PeerStatus(sid, wire::PeerStatusUp), client.at});
    out.push_back({wire::OpenTunnel(sid, sideSpec(cfg, wire::RoleProxy, port_)), relay.at});
    out.push_back({wire::OpenTunnel(sid, sideSpec(cfg, wire::RoleClient, port_)), client.at});
    if (video_) videoPairedLocked(relay, client, out);
    return;
  }

  if (peer == nullptr || !peer->proven) {
    ++state_.bridge_ignored;
    return;
  }
  const std::uint8_t other_role = role == wire::RoleProxy ? wire::RoleClient : wire::RoleProxy;
  auto& others = peers_[other_role];
  auto it = others.find(peer->session_id);
  Peer* other = (it != others.end() && it->second.proven) ? &it->second : nullptr;
  // RTSP and then video see the datagram first; one that returns true has consumed it, so the
  // plain tunnel rules below do not apply.
  if (rtsp_ && rtspLocked(d, *peer, role, out)) return;
  if (video_ && videoLocked(d, *peer, role, other, out)) return;

  if (h.type == wire::TypeTunnelData && h.tunnel_id != 0) {
    const std::uint8_t mine = sideTunnel(cfg, role);
    const std::uint8_t theirs = sideTunnel(cfg, other_role);
    // Data passes only when it came on the sender's own tunnel and both sides' tunnels are in
    // their sets. With ids 5 for the relay and 7 for the client, a relay packet on 5 leaves as 7;
    // one on 6 is counted as held and dropped.
    if (h.tunnel_id != mine || peer->tunnels.count(mine) == 0 || other == nullptr ||
        other->tunnels.count(theirs) == 0) {
      ++state_.bridge_held;
      return;
    }
    out.push_back({wire::TunnelData(other->session_id, theirs, h.payload), other->at});
    ++state_.bridge_forwarded;
  } else if (h.type == wire::TypeDisconnect && h.tunnel_id == 0 && other != nullptr) {
    // The other side drops its tunnels on this and proves them again after the next pairing.
    out.push_back({wire::PeerStatus(other->session_id, wire::PeerStatusDown), other->at});
    // With this set empty, plain tunnel data in either direction is held until the tunnel is
    // entered again.
    other->tunnels.clear();
  }
}

// A shortcut for tunnel data that forwards the read buffer itself instead of building a new
// datagram. False means nothing was counted or sent and the caller still has to handle the
// datagram; true means it is finished, even if it was held. The size test comes first because the
// others index into the header.
bool FakeRelayServer::bridgeFast(ByteView in, const DatagramPeer& from) {
  if (in.size() < kFakeHeaderSize || in[0] != 'Q' || in[1] != 'B' || in[2] != 2 ||
      in[3] != wire::TypeTunnelData || in[8] == 0) {
    return false;
  }
  FastRoute r;
  {
    std::lock_guard lock(mu_);
    // None of these settings is applied on this path, so one of them being active is enough to
    // give the datagram back.
    if (!bridge_ || keep_datagrams_ || silent_ || !vanished_.empty() || drop_next_ > 0 ||
        drop_next_replies_ > 0 || drop_rule_ || inbound_delay_rule_ || delay_rule_ ||
        outbound_drop_rule_ || reply_rule_) {
      return false;
    }
    std::uint8_t role = 0;
    Peer* peer = peerAtLocked(from, &role);
    if (peer == nullptr || !peer->proven) return false;
    const std::uint8_t other_role = role == wire::RoleProxy ? wire::RoleClient : wire::RoleProxy;
    auto& others = peers_[other_role];
    auto it = others.find(peer->session_id);
    Peer* other = (it != others.end() && it->second.proven) ? &it->second : nullptr;
    const std::uint8_t tunnel = in[8];
    const int video =
        video_ ? videoFastLocked(in.subspan(kFakeHeaderSize), tunnel, *peer, role, other, r) : 0;
    // Negative gives the datagram back, zero means it is not video and the plain tunnel rules
    // decide, and positive means r is already filled in, possibly with nothing to send.
    if (video < 0) return false;
    if (video == 0) {
      const std::uint8_t theirs = sideTunnel(*bridge_, other_role);
      if (tunnel != sideTunnel(*bridge_, role) || peer->tunnels.count(tunnel) == 0 ||
          other == nullptr || other->tunnels.count(theirs) == 0) {
        ++state_.bridge_held;
      } else {
        // The route is copied out of the peer, so the send below can run without the mutex.
        r = {true, other->session_id, theirs, other->at};
        ++state_.bridge_forwarded;
      }
    }
    ++state_.received_count;
    ++state_.received_of_type[wire::TypeTunnelData];
    have_last_ = true;
    last_ = from;
    if (r.send) ++state_.sent;  // counted first, as write() does
  }
  changed_.notify_all();
  if (!r.send) return true;
  // The read buffer is the reader's and ours until we return: the header is rewritten there.
  auto* header = const_cast<std::uint8_t*>(in.data());
  // Only the session id from byte 4 and the tunnel id in byte 8 change; the payload goes out as it
  // came in.
  PutU32(header + 4, r.session_id);
  header[8] = static_cast<std::uint8_t>(r.tunnel_id & 0xFF);
  if (auto w = reader_->WriteTo(in, DatagramPeerOf(r.to.host, r.to.port)); !w) {
    qWarning("fake relay server: send failed: %s", w.error().Message().c_str());
    std::lock_guard lock(mu_);
    // Takes back the count made under the first lock, so sent covers only datagrams that were
    // handed over.
    --state_.sent;
  }
  return true;
}

}  // namespace quibo::testsupport
