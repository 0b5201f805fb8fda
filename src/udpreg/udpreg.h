#pragma once

// Re-sending a datagram tunnel's registration on the control socket: once at once, then every
// interval until the server's traffic for the tunnel shows that it arrived (the observed flag),
// at most max_retries times, then every keep-alive interval for the rest of the tunnel's life.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/scope.h"

class QUdpSocket;

namespace quibo::udpreg {

inline constexpr std::chrono::milliseconds DefaultInterval{1000};
inline constexpr int DefaultMaxRetries = 30;
inline constexpr std::chrono::milliseconds DefaultKeepaliveInterval{15000};

// The control socket is null, closed or no longer connected.
inline constexpr ErrorSentinel ErrSocketClosed{"udpreg: control socket closed"};
// Any other failed write; the message names the addresses and the reason.
inline constexpr ErrorSentinel ErrWrite{"udpreg: write failed"};

// Set by the caller's reader whenever tunnel data for the tunnel arrives; only read here.
using ObservedFlag = std::shared_ptr<const std::atomic<bool>>;

struct Schedule {
  std::chrono::milliseconds interval = DefaultInterval;
  int max_retries = DefaultMaxRetries;
  std::chrono::milliseconds keepalive_interval = DefaultKeepaliveInterval;
};

// Writes the registration once, starts the retry task on the calling thread's event loop (the
// thread that owns control) and returns the first write's error. The task ends when scope is
// cancelled or the socket is found closed. name is used only in log lines.
Result<void> Retry(const ScopePtr& scope, QUdpSocket* control, Bytes registration,
                   ObservedFlag observed, std::string name);

// The same with other periods.
Result<void> Retry(const ScopePtr& scope, QUdpSocket* control, Bytes registration,
                   ObservedFlag observed, std::string name, const Schedule& schedule);

namespace detail {

// One whole datagram on a connected UDP socket.
Result<void> writeDatagram(QUdpSocket* control, ByteView datagram);

// Starts the retry task (without the first write).
void retryLoop(const ScopePtr& scope, QUdpSocket* control, Bytes registration,
               ObservedFlag observed, std::string name, std::chrono::milliseconds interval,
               int max_retries, std::chrono::milliseconds keepalive_interval);

}  // namespace detail
}  // namespace quibo::udpreg
