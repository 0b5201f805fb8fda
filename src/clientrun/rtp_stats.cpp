/*
 * Turns the monitor's running packet totals into loss figures per second and logs them at
 * intervals. LossSampler passes the growth since its last sample to the tracker, and logRtpStats
 * reads the tracker's window back. Both run on QTimers that stay idle if the scope is already
 * cancelled, and the monitor, tracker and clock must outlive them.
 */
#include "clientrun/rtp_stats.h"

#include <QTimer>
#include <algorithm>

#include "clilog/clilog.h"
#include "lossbucket/lossbucket.h"
#include "rtpmon/rtpmon.h"

namespace quibo::clientrun {

void logRtpStats(const rtpmon::Monitor* monitor, const lossbucket::Tracker* tracker) {
  if (tracker) {
    const lossbucket::WindowResult w = tracker->WindowRate(lossWindowSeconds);
    clilog::Logf("[RTP] server->client loss (last %ds): lost=%d (%.2f%%/win)", lossWindowSeconds,
                 w.Lost, w.Pct);
  }
  if (monitor) monitor->LogStats();
}

std::unique_ptr<QTimer> rtpStatsLoop(const ScopePtr& scope, std::chrono::milliseconds interval,
                                     const rtpmon::Monitor* monitor,
                                     const lossbucket::Tracker* tracker) {
  auto timer = std::make_unique<QTimer>();
  // A QTimer with interval 0 fires on every pass of the event loop, so the interval is at least 1
  // ms.
  timer->setInterval(std::max(interval, std::chrono::milliseconds(1)));
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [scope, monitor, tracker] {
    // A timeout that comes after cancellation logs nothing.
    if (!scope->Cancelled()) logRtpStats(monitor, tracker);
  });
  scope->Own(timer.get());
  if (!scope->Cancelled()) timer->start();
  return timer;
}

// prev_ is filled by read(), which uses monitor_, so monitor_ must stay declared before prev_ in
// the class.
LossSampler::LossSampler(const ScopePtr& scope, const rtpmon::Monitor& monitor,
                         lossbucket::Tracker& tracker, const Clock& clock,
                         std::chrono::milliseconds period)
    : monitor_(monitor),
      tracker_(tracker),
      clock_(clock),
      prev_(read()),
      timer_(std::make_unique<QTimer>()) {
  timer_->setInterval(std::max(period, std::chrono::milliseconds(1)));
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { Sample(); });
  scope->Own(timer_.get());
  if (!scope->Cancelled()) timer_->start();
}

// Defined here because the header only forward-declares QTimer, and destroying the unique_ptr
// needs the full type.
LossSampler::~LossSampler() = default;

// Adds up all the monitor's streams, so the samples do not tell one SSRC from another.
LossSampler::sums LossSampler::read() const {
  sums s;
  for (const auto& [ssrc, st] : monitor_.GetStats()) {
    s.received += st.TotalPackets;
    s.lost += st.LostPackets;
  }
  return s;
}

void LossSampler::Sample() {
  const sums now = read();
  // Whole seconds, rounded down: 12.9 s is recorded under 12.
  const std::int64_t sec = clock_.WallNanos() / 1'000'000'000;
  tracker_.Record(sec, lossbucket::MonotonicDelta(now.received, prev_.received),
                  lossbucket::MonotonicDelta(now.lost, prev_.lost));
  // Moves the baseline only after both differences are taken, so the next sample starts where this
  // one ended.
  prev_ = now;
}

std::unique_ptr<LossSampler> lossSamplerLoop(const ScopePtr& scope, const rtpmon::Monitor& monitor,
                                             lossbucket::Tracker& tracker, const Clock& clock,
                                             std::chrono::milliseconds period) {
  return std::make_unique<LossSampler>(scope, monitor, tracker, clock, period);
}

}  // namespace quibo::clientrun
