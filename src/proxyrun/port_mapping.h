#pragma once

// The relay's own UDP port pairs for the ground station's RTSP SETUPs: the SETUP names the
// relay's pair, the camera sends there, and the RTP tunnels carry it to the server keyed by the
// ground station's port numbers. A mapping lives as long as the RTP tunnels made for it (the
// ground station's RTSP session that carried its SETUP, across camera redials and replays): a
// SETUP for the same ground-station port after that session gets a fresh pair.

#include <QUdpSocket>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "base/scope.h"

namespace quibo::proxyrun {

inline constexpr int kConsecutiveUDPAttempts = 16;

struct portMapping {
  std::uint16_t gcsRTP = 0;
  std::uint16_t gcsRTCP = 0;  // gcsRTP + 1 in 16 bits
  std::uint16_t proxyRTP = 0;  // even
  std::uint16_t proxyRTCP = 0;
  ScopePtr scope;  // the ground station's RTSP session whose tunnels carry it
};

struct BoundUDP {
  std::unique_ptr<QUdpSocket> sock;
  quint16 port = 0;  // the port it is bound to
};
// Binds one UDP socket on every local address at port (0: one chosen by the system).
using UDPBinder = std::function<Result<BoundUDP>(quint16 port)>;
Result<BoundUDP> BindAnyUDP(quint16 port);

struct UDPPair {
  BoundUDP rtp;
  BoundUDP rtcp;
};
// An even port and the next one, at most 16 attempts.
Result<UDPPair> allocateConsecutiveUDP(const UDPBinder& bind);

class portMappingTable {
 public:
  // A live mapping for the ground station's port; a mapping whose scope has ended is forgotten.
  std::optional<portMapping> lookupByGCS(std::uint16_t gcsRTP);
  void store(portMapping m);
  // Every live mapping, for the camera's replies.
  std::vector<portMapping> live();

 private:
  void forgetEnded();
  std::map<std::uint16_t, portMapping> byGCSRTP;
  std::map<std::uint16_t, portMapping> byProxyRTP;
};

}  // namespace quibo::proxyrun
