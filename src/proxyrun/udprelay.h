#pragma once

// The generation's MAVLink relay: a local UDP listener that carries the drone's datagrams to the
// server as tunnel data, writes the tunnel's datagrams back to the drone and keeps the drone
// pointed at us with a ground-station heartbeat each second.

#include <QHostAddress>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "base/result.h"
#include "base/scope.h"

namespace quibo::mavlink {
class Logger;
}

namespace quibo::proxyrun {

// Hands one datagram to the server as tunnel data of the attached tunnel.
using ServerSender = std::function<Result<void>(ByteView datagram)>;
using InboundQueue = std::shared_ptr<BoundedQueue<Bytes>>;

struct UDPRelayStats {
  std::uint64_t toServer = 0;
  std::uint64_t fromServer = 0;
  std::string droneAddr;  // host:port of the last drone datagram, "<none>" before any
};

class UDPRelay;
using UDPRelayPtr = std::unique_ptr<UDPRelay>;

// Resolves drone and listen address and opens the listening socket. Errors: "resolve drone
// address: %w", "resolve listen address: %w", "listen: %w".
Result<UDPRelayPtr> NewUDPRelay(const ScopePtr& generation, std::string name,
                                std::string listenAddr, std::string droneAddr,
                                mavlink::Logger* mavLogger);

class UDPRelay {
 public:
  virtual ~UDPRelay() = default;

  // The tunnel that now carries MAVLink: its sender and its inbound queue replace the old ones.
  virtual void SetServerSender(ServerSender send, InboundQueue inbound) = 0;
  // Starts forwarding both ways, the heartbeat and the counter line.
  virtual void Start() = 0;
  virtual UDPRelayStats Stats() const = 0;
  // Cancels the relay's scope and closes the listener. Safe to repeat.
  virtual void Close() = 0;
  virtual bool isLoopbackTarget() const = 0;
  // Set by every datagram from the server; read by the tunnel's registration retry.
  virtual std::shared_ptr<const std::atomic<bool>> RegObserved() const = 0;
  virtual quint16 LocalPort() const = 0;
};

}  // namespace quibo::proxyrun
