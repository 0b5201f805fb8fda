#pragma once

// One drone-to-operator video session for end-to-end tests and benchmarks: the fake relay
// server in bridging mode with video, the relay engine with its RTP sink on a free port, and the
// client engine writing the video to a ground-station port. The engines run as an EnginePair.

#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "clientrun/clientrun.h"
#include "proxyrun/proxyrun.h"
#include "support/engine_pair.h"
#include "support/fake_relay_server.h"

namespace quibo::testsupport {

struct VideoSessionOptions {
  quint16 ground_port = 0;   // where the client writes the video; 0: a free one
  double loss_percent = 0;   // the fake's fixed drop pattern towards the client
  std::function<bool(std::size_t)> drop;  // set: this pattern instead (see FakeVideoConfig)
  bool fec = false;          // the fake adds ULPFEC (GStreamer) and the client repairs with it
  int fec_percentage = 20;   // the encoder's overhead
  bool nack = false;         // the client requests losses, the fake passes them to the relay
  std::chrono::milliseconds jitter{0};  // the client's jitter buffer; 0: off
  bool keep_datagrams = true;           // off for long runs (the fake keeps counting)
  std::chrono::milliseconds client_rtp_stats{0};  // nonzero: the client's loss lines this often
  // Nonzero: both engines register with the server on this loopback port instead of the fake
  // (a benchmark's stand-in); WaitReady and Server() then say nothing about the path.
  quint16 server_port = 0;
};

class VideoSession {
 public:
  explicit VideoSession(const VideoSessionOptions& opts);
  ~VideoSession();  // Stop
  VideoSession(const VideoSession&) = delete;
  VideoSession& operator=(const VideoSession&) = delete;

  // Waits until both engines proved their kind-5 tunnels, so video sent to SinkPort() from now
  // on reaches GroundPort(). Runs the calling thread's event loop meanwhile.
  bool WaitReady(int timeout_ms = 15000);

  quint16 SinkPort() const { return sink_port_; }
  quint16 GroundPort() const { return ground_port_; }
  FakeRelayServer& Server() { return server_; }
  std::uint32_t SessionID() const;

  std::optional<proxyrun::ProxyStatus> LastRelayStatus() const {
    return engines_.LastRelayStatus();
  }
  std::optional<clientrun::ClientStatus> LastClientStatus() const {
    return engines_.LastClientStatus();
  }
  std::vector<proxyrun::SinkStatus> SinkStatuses() const;
  // Waits for a relay snapshot (client snapshot) that satisfies pred.
  bool WaitForRelayStatus(const std::function<bool(const proxyrun::ProxyStatus&)>& pred,
                          int timeout_ms = 5000) const {
    return engines_.WaitForRelayStatus(pred, timeout_ms);
  }
  bool WaitForClientStatus(const std::function<bool(const clientrun::ClientStatus&)>& pred,
                           int timeout_ms = 5000) const {
    return engines_.WaitForClientStatus(pred, timeout_ms);
  }

  // Ends both sessions and joins their threads; true when both Start calls returned without
  // error. Idempotent.
  bool Stop() { return engines_.Stop(); }

 private:
  FakeRelayServer server_;
  quint16 sink_port_ = 0;
  quint16 ground_port_ = 0;
  mutable std::mutex mu_;
  std::vector<proxyrun::SinkStatus> sink_statuses_;
  EnginePair engines_;  // last: its threads end before what their hooks touch goes
};

}  // namespace quibo::testsupport
