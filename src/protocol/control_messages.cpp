/*
 * Dispatches one control packet on its type byte. Payloads that carry fields are parsed first, and
 * a callback or reply runs only on a parsed result. Tunnel and peer-status messages go to the
 * engine through ControlPeer, a ping is answered on the link, and the other types end in a log
 * line or in nothing.
 */
#include "protocol/control_messages.h"

#include "clilog/clilog.h"

namespace quibo::protocol {

void HandleControlMessage(const Packet& pkt, const ControlPeer& peer) {
  switch (pkt.Type) {
    case TypeCloseTunnel: {
      auto p = ParseCloseTunnel(pkt.Payload);
      if (!p) {
        clilog::Logf("Invalid CLOSE_TUNNEL: %v", p.error());
        return;
      }
      // The callbacks are called without a test for emptiness, so an engine must set every one of
      // them: calling an empty std::function throws.
      peer.dropTunnel(p->TunnelID, "closed");
      return;
    }
    case TypePeerStatus: {
      auto p = ParsePeerStatus(pkt.Payload);
      if (!p) {
        clilog::Logf("Invalid PEER_STATUS: %v", p.error());
        return;
      }
      peer.peerStatus(*p);
      return;
    }
    case TypeWaitPeer:
      clilog::Logf("Waiting for %s...", peer.peerName);
      return;
    case TypeKeepaliveACK:
      return;
    case TypePing: {
      // The PONG echoes the PING's sequence number and timestamp unchanged, under the link's own
      // session id. Its send result is dropped.
      auto p = ParsePingPong(pkt.Payload);
      if (!p) {
        clilog::Logf("Invalid PING: %v", p.error());
        return;
      }
      (void)peer.link->sendV2Control(
          Packet{TypePong, peer.link->sessionID(), SerializePingPong(p->Seq, p->Timestamp)});
      return;
    }
    case TypePeerTimeout:
      if (auto p = ParsePeerTimeout(pkt.Payload)) {
        clilog::Logf("Peer timeout: %d seconds", p->TimeoutSec);
      }
      return;
    case TypeTunnelTimeout: {
      auto p = ParseTunnelTimeout(pkt.Payload);
      if (!p) {
        clilog::Logf("Invalid TUNNEL_TIMEOUT: %v", p.error());
        return;
      }
      peer.tunnelTimedOut(p->TunnelID);
      return;
    }
    default:
      clilog::Logf("Unknown message type: %02x", pkt.Type);
  }
}

}  // namespace quibo::protocol
