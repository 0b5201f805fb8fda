#pragma once

// The control messages both engines handle alike: keepalive ACK, ping, peer timeout, waiting for
// the peer, tunnel close and time-out, the parsing of peer status, and unknown types. Each
// engine's switch takes what is its own and hands every other message here.

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/control_link.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"

namespace quibo::protocol {

// What the shared handling needs of the engine.
struct ControlPeer {
  const char* peerName = "";  // the other engine: "Waiting for <peerName>..."
  ControlLink* link = nullptr;  // where the PONG goes
  // CLOSE_TUNNEL: the tunnel is dropped with the reason "closed".
  std::function<void(std::uint16_t id, const std::string& reason)> dropTunnel;
  // A parsed TUNNEL_TIMEOUT.
  std::function<void(std::uint16_t id)> tunnelTimedOut;
  // A parsed PEER_STATUS.
  std::function<void(const PeerStatusPayload& status)> peerStatus;
};

// One control message the engine's own switch did not take. A payload too short to parse is
// logged as "Invalid <TYPE>: <error>" and goes no further.
void HandleControlMessage(const Packet& pkt, const ControlPeer& peer);

}  // namespace quibo::protocol
