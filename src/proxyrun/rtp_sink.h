#pragma once

// The RTP sink: a fixed UDP port on which the camera pushes its RTP stream, carried as an RTP
// tunnel with the sink mark (never swept for idleness, re-bound after a server tunnel timeout).
// Once a tick its state goes to the owner's callback and a change of "receiving" is logged.

#include <QHostAddress>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/scope.h"
#include "proxyrun/rtp_tunnel.h"
#include "proxyrun/status.h"

class QTimer;

namespace quibo::proxyrun {

inline constexpr std::chrono::seconds sinkIdleWindow{3};
inline constexpr std::chrono::seconds sinkReestablishBackoff{2};

// "H265" for "h265" or "hevc" in any case, otherwise "H264".
std::string sdpVideoCodec(const std::string& rtpCodec);

// The port's state at the table's clock: a datagram at most sinkIdleWindow old counts as
// receiving; no tunnel or no datagram yet gives a zero age.
SinkStatus sinkStatus(const RTPTunnelTable& table, int port);

struct RTPSinkOptions {
  int port = 0;  // RTPSinkPort; the sink runs only when it is greater than 0
  std::string codec;  // RTPCodec
  std::function<void(SinkStatus)> onSinkStatus;  // may be empty; must return at once
  std::chrono::milliseconds tick{1000};
  QHostAddress bindHost = QHostAddress(QHostAddress::AnyIPv4);
};

class RTPSink {
 public:
  // The tunnels live in table; generation bounds the sink's ticker and its tunnels.
  RTPSink(RTPTunnelTable& table, ScopePtr generation, RTPSinkOptions opts);
  ~RTPSink();
  RTPSink(const RTPSink&) = delete;
  RTPSink& operator=(const RTPSink&) = delete;

  // Binds, registers and marks the sink's tunnel and starts the status ticker. False, logged,
  // when the port cannot be bound: this generation then has no sink.
  bool startRTPSink();
  // After the server timed out the sink's tunnel: a fresh socket and tunnel on the port, at
  // most once per sinkReestablishBackoff (steady clock).
  void reestablishSink(int port);
  // The bound port; 0 before startRTPSink succeeded.
  int Port() const { return port; }
  // One status tick (the ticker's body).
  void tick();

 private:
  std::unique_ptr<QUdpSocket> bind(int port, std::string& err) const;

  RTPTunnelTable& table;
  ScopePtr generation;
  RTPSinkOptions opts;
  int port = 0;
  bool receiving = false;
  std::optional<Clock::Steady> lastSinkReestablish;
  std::unique_ptr<QTimer> ticker;
};

}  // namespace quibo::proxyrun
