#pragma once

// The client's server-to-client loss history and its periodic log: a 1 s sampler turning the
// process-wide monitor's totals into per-second buckets, and a 30 s line with the loss rate of
// the last 30 seconds and the monitor's per-stream lines.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/scope.h"

class QTimer;

namespace quibo::rtpmon {
class Monitor;
}
namespace quibo::lossbucket {
class Tracker;
}

namespace quibo::clientrun {

inline constexpr int lossWindowSeconds = 30;
inline constexpr std::chrono::milliseconds rtpStatsInterval{30000};
inline constexpr std::chrono::milliseconds lossSampleInterval{1000};

// The loss line (with a tracker) and the monitor's lines (with a monitor), once.
void logRtpStats(const rtpmon::Monitor* monitor, const lossbucket::Tracker* tracker);

// Calls logRtpStats every interval, the first time one interval after the call, until scope
// ends. The timer belongs to the caller.
std::unique_ptr<QTimer> rtpStatsLoop(const ScopePtr& scope, std::chrono::milliseconds interval,
                                     const rtpmon::Monitor* monitor,
                                     const lossbucket::Tracker* tracker);

// Records, each period, the packets received and lost since the previous sample into the
// tracker under the sample's wall-clock second. The baseline is taken at construction, so
// packets counted before (an earlier generation's) are not recorded again.
class LossSampler {
 public:
  LossSampler(const ScopePtr& scope, const rtpmon::Monitor& monitor, lossbucket::Tracker& tracker,
              const Clock& clock, std::chrono::milliseconds period);
  ~LossSampler();
  LossSampler(const LossSampler&) = delete;
  LossSampler& operator=(const LossSampler&) = delete;

  // One sample at the clock's time; the timer calls it, tests may too.
  void Sample();
  QTimer* timer() const { return timer_.get(); }

 private:
  struct sums {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
  };
  sums read() const;

  const rtpmon::Monitor& monitor_;
  lossbucket::Tracker& tracker_;
  const Clock& clock_;
  sums prev_;
  std::unique_ptr<QTimer> timer_;
};

// Starts the sampler on the calling thread's event loop; it stops when scope ends.
std::unique_ptr<LossSampler> lossSamplerLoop(const ScopePtr& scope, const rtpmon::Monitor& monitor,
                                             lossbucket::Tracker& tracker, const Clock& clock,
                                             std::chrono::milliseconds period = lossSampleInterval);

}  // namespace quibo::clientrun
