/*
 * Finds neighbouring UDP ports for RTP and RTCP and keeps the port mappings under two keys, the
 * ground station's RTP port and the relay's own. Both lookups first drop the entries whose scope
 * was cancelled, so a session's end needs no removal call.
 */
#include "proxyrun/port_mapping.h"

#include "base/udp_socket.h"
#include "clilog/format.h"

namespace quibo::proxyrun {

Result<BoundUDP> BindAnyUDP(quint16 port) {
  auto s = std::make_unique<QUdpSocket>();
  if (!s->bind(QHostAddress::Any, port, ListenBindMode())) {
    return Error::New(s->errorString().toStdString());
  }
  // For port 0 the system chooses, so the number is read back from the socket.
  const quint16 bound = s->localPort();
  return BoundUDP{std::move(s), bound};
}

Result<UDPPair> allocateConsecutiveUDP(const UDPBinder& bind) {
  std::optional<Error> last;
  for (int i = 0; i < kConsecutiveUDPAttempts; ++i) {
    auto first = bind(0);
    if (!first) {
      last = first.error();
      continue;
    }
    const quint16 port = first->port;
    // An odd port costs one attempt: 50001 is let go, while 50002 goes on to try 50003.
    if (port % 2 != 0 || port == 65535) continue;  // the socket closes as it goes
    auto second = bind(static_cast<quint16>(port + 1));
    if (!second) {
      last = second.error();
      continue;
    }
    return UDPPair{std::move(*first), std::move(*second)};
  }
  // The latest bind error wins; it is absent when every attempt merely drew an unusable port.
  if (last) return *last;
  return Error::New(clilog::Format("failed to allocate consecutive UDP ports after %d attempts",
                                   kConsecutiveUDPAttempts));
}

void portMappingTable::forgetEnded() {
  for (auto* m : {&byGCSRTP, &byProxyRTP}) {
    for (auto it = m->begin(); it != m->end();) {
      // A mapping without a scope is kept.
      it = (it->second.scope && it->second.scope->Cancelled()) ? m->erase(it) : std::next(it);
    }
  }
}

std::optional<portMapping> portMappingTable::lookupByGCS(std::uint16_t gcsRTP) {
  forgetEnded();
  auto it = byGCSRTP.find(gcsRTP);
  if (it == byGCSRTP.end()) return std::nullopt;
  return it->second;
}

void portMappingTable::store(portMapping m) {
  // Copied here first, since the next line moves from m. Storing the same gcsRTP again replaces
  // this entry, while the older pair stays in the other map until its scope ends.
  byGCSRTP[m.gcsRTP] = m;
  byProxyRTP[m.proxyRTP] = std::move(m);
}

std::vector<portMapping> portMappingTable::live() {
  forgetEnded();
  std::vector<portMapping> out;
  out.reserve(byProxyRTP.size());
  for (const auto& [port, m] : byProxyRTP) out.push_back(m);
  return out;
}

}  // namespace quibo::proxyrun
