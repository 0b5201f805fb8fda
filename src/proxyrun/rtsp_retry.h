#pragma once

// Recovery of an RTSP tunnel from a camera that answers 404, 500 or 503 while it starts up: the
// last request of the ground station is kept, such an answer to it is hidden, the camera
// connection is dropped and redialled, and the request is sent again after a growing delay, up
// to five times, before the answer is let through.

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace quibo::proxyrun {

inline constexpr int rtspMaxRetries = 5;
inline constexpr std::array<std::chrono::milliseconds, rtspMaxRetries> rtspRetryDelays = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
    std::chrono::milliseconds(8000)};

struct RTSPReplay {
  Bytes request;  // a copy of the request as the ground station sent it
  std::chrono::milliseconds delay{0};
  int attempt = 0;  // 1 to 5
};

// One per tunnel, kept across camera connections; used on the engine thread only.
class rtspRetryState {
 public:
  using Delays = std::array<std::chrono::milliseconds, rtspMaxRetries>;
  explicit rtspRetryState(Delays delays = rtspRetryDelays) : delays_(delays) {}

  // Every whole request from the ground station, as it sent it; cseq -1 when it had none.
  void updateRequest(ByteView request, long cseq);
  // A retryable answer naming cseq came from the camera: true when it is to be hidden (a replay
  // is pending), false when it goes to the ground station. Only an answer to the stored
  // request is hidden.
  bool markRetryNeeded(long cseq);
  // The replay due after a camera dial, if any; clears the pending delay.
  std::optional<RTSPReplay> consumePendingReplay();
  // Any other answer from the camera.
  void success();

  int attempts() const { return attempts_; }
  bool hasRequest() const { return has_; }

 private:
  Delays delays_;
  Bytes lastRequest_;
  long cseq_ = -1;
  bool has_ = false;
  int attempts_ = 0;
  std::chrono::milliseconds pendingDelay_{0};
};

// The chunk starts with "RTSP/1.0 " or "RTSP/2.0 " and is longer than 11 bytes.
bool isAnyRTSPResponse(ByteView chunk);
// ... and its status is 404, 500 or 503.
bool isRetryableRTSPStatus(ByteView chunk);
// At most the first 64 bytes of a chunk, cut before its first CR LF.
std::string trimStatusLine(ByteView chunk);

}  // namespace quibo::proxyrun
