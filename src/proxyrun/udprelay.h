#pragma once

// The generation's MAVLink relay: a local UDP listener that carries the drone's datagrams to the
// server as tunnel data, writes the tunnel's datagrams back to the drone and keeps the drone
// pointed at us with a ground-station heartbeat each second.
//
// Everything runs on the engine thread: the listener is read on readyRead, the attached tunnel's
// inbound queue is drained from a queued call posted by its wake-up hook, and the heartbeat and
// counter line are timers. The relay's scope is a child of the generation's.

#include <QHostAddress>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "base/clock.h"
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

// Every counter of the relay; the first eleven are the ones of the verbose counter line.
struct UDPRelayCounters {
  std::uint64_t listenReads = 0;
  std::uint64_t listenReadErrors = 0;
  std::uint64_t listenReadTimeouts = 0;  // reads have no deadline here: stays 0
  std::uint64_t listenWrites = 0;
  std::uint64_t listenWriteErrors = 0;
  std::uint64_t serverWrites = 0;
  std::uint64_t serverWriteErrors = 0;
  std::uint64_t serverNilDrops = 0;
  std::uint64_t serverReads = 0;
  std::uint64_t serverReadErrors = 0;  // nothing fails there: stays 0
  std::uint64_t heartbeatsSent = 0;
  // Datagrams from an address other than the configured drone IP: forwarded all the same, but
  // they do not move the return address.
  std::uint64_t otherSourceDatagrams = 0;
};

// Periods and clock of a relay; the defaults are the program's.
struct UDPRelayOptions {
  const Clock* clock = nullptr;  // null: SystemClock()
  std::chrono::milliseconds heartbeat{1000};
  std::chrono::milliseconds counter_line{5000};
  std::chrono::milliseconds closed_log{5000};  // at most one "Server connection closed" line per
};

class UDPRelay;
using UDPRelayPtr = std::unique_ptr<UDPRelay>;

// Resolves drone and listen address (IP literals, "localhost", ":port" for every interface; an
// empty drone address leaves the relay without one) and opens the listening socket on the calling
// thread. Errors: "resolve drone address: %w", "resolve listen address: %w", "listen: %w".
Result<UDPRelayPtr> NewUDPRelay(const ScopePtr& generation, std::string name,
                                std::string listenAddr, std::string droneAddr,
                                mavlink::Logger* mavLogger, UDPRelayOptions options = {});

class UDPRelay {
 public:
  virtual ~UDPRelay() = default;

  // The tunnel that now carries MAVLink: its sender and its inbound queue replace the old ones.
  virtual void SetServerSender(ServerSender send, InboundQueue inbound) = 0;
  // Starts forwarding both ways, the heartbeat and the counter line. Only the first call acts.
  virtual void Start() = 0;
  virtual UDPRelayStats Stats() const = 0;
  virtual UDPRelayCounters Counters() const = 0;
  // Cancels the relay's scope and closes the listener. Safe to repeat.
  virtual void Close() = 0;
  virtual bool isLoopbackTarget() const = 0;
  // Set by every datagram from the server; read by the tunnel's registration retry.
  virtual std::shared_ptr<const std::atomic<bool>> RegObserved() const = 0;
  virtual quint16 LocalPort() const = 0;
};

// A kind-1 tunnel goes to the MAVLink relay when its target names port 14550 anywhere or is
// exactly the configured drone address; any other target is a plain UDP forward.
bool IsMavlinkTarget(const std::string& target, const std::string& droneMavlink);

namespace detail {

struct UDPEndpoint {
  QHostAddress host;  // QHostAddress::Any for an empty host
  quint16 port = 0;
};

// "host:port", "[v6]:port" or ":port" with an IP literal or "localhost" as the host. Names are not
// looked up: that would block the engine thread.
Result<UDPEndpoint> ParseUDPAddr(const std::string& addr);

// host:port, with the host in square brackets for IPv6 and IPv4-mapped addresses shown as IPv4.
std::string EndpointText(const QHostAddress& host, quint16 port);

// An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
QHostAddress Unmapped(const QHostAddress& a);

}  // namespace detail

// Test hook: while paused, no tunnel inbound queue (relay or plain forward) is drained, so a test
// can fill one up. Draining resumes with the next datagram pushed after un-pausing.
void PauseTunnelDrainForTest(bool paused);
bool TunnelDrainPaused();

}  // namespace quibo::proxyrun
