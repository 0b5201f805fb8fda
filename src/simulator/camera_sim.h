#pragma once

// The camera emitter: the RTSP test camera looping the embedded test pattern at 30 pictures a
// second, server and loop on the calling thread's event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/scope.h"
#include "simulator/rtsp_server.h"

namespace quibo::simulator {

struct CameraSimOptions {
  // Pause after each picture slice; only tests change it. The presentation time advances by
  // 33,333 us per picture whatever the pause.
  std::chrono::nanoseconds picturePause{33'333'333};
  RTSPServerTiming server;
  // Called once with the server's bound address (port 0 asks for any free one).
  std::function<void(const std::string& addr)> onListening;
  // Called after each unit was handed to the server (tests count units, pauses, times).
  std::function<void(ByteView nal, std::uint64_t ptsMicros, const RTSPServer& srv)> onSent;
  // The stream to loop; empty: the embedded test pattern.
  ByteView stream;
};

// Serves rtspListen and loops the pattern until scope ends (then no error). Fails with
// "rtsp listen %s: %w", "embedded test pattern has no NAL units", or a fatal accept error.
Result<void> runCameraSim(const ScopePtr& scope, const std::string& rtspListen,
                          CameraSimOptions opts = {});

}  // namespace quibo::simulator
