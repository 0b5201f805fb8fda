/*
 * Runs three watches on Qt timers, each reporting through callbacks given at construction.
 * RefusalWatch and RegisterRetry use single-shot timers that events arm or stop; QuietWatch ticks
 * at a fixed period, and its event methods leave notes that the next Check weighs. Each timer is
 * also the context of its own connection, so no callback comes after its watch is destroyed.
 */
#include "protocol/server_evidence.h"

#include <algorithm>

namespace quibo::protocol {

RefusalWatch::RefusalWatch(std::chrono::milliseconds grace, std::function<void()> onRefused) {
  timer_.setSingleShot(true);
  timer_.setInterval(grace);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this, fn = std::move(onRefused)] {
    if (!stopped_ && fn) fn();
  });
}

void RefusalWatch::Refused() {
  // A further refusal leaves the first deadline standing; restarting the timer would let steady
  // refusals postpone it for ever.
  if (stopped_ || timer_.isActive()) return;
  timer_.start();
}

void RefusalWatch::Heard() { timer_.stop(); }

void RefusalWatch::Stop() {
  stopped_ = true;
  timer_.stop();
}

RegisterRetry::RegisterRetry(std::chrono::milliseconds first, std::chrono::milliseconds max,
                             std::function<void()> resend)
    : first_(first), max_(std::max(first, max)), next_(first), resend_(std::move(resend)) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
    // With first 1 s and max 5 s the gaps between writes are 1, 2, 4, 5, 5 s.
    next_ = std::min(next_ * 2, max_);
    timer_.start(next_);  // before the write: a write that ends the generation stops it
    ++resends_;
    if (resend_) resend_();
  });
}

void RegisterRetry::Start() {
  next_ = first_;
  resends_ = 0;
  timer_.start(next_);
}

void RegisterRetry::Answered() { timer_.stop(); }

QuietWatch::QuietWatch(const Clock& clock, QuietPeriods periods,
                       std::function<std::uint64_t()> traffic, std::function<void()> probe,
                       std::function<void()> onSilent)
    : clock_(clock),
      periods_(periods),
      traffic_(std::move(traffic)),
      probe_(std::move(probe)),
      onSilent_(std::move(onSilent)),
      lastHeard_(clock.Now()) {
  // Bytes carried before the watch began are the baseline, not fresh traffic.
  if (traffic_) lastTraffic_ = traffic_();
  timer_.setInterval(periods_.probe);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Check(); });
  timer_.start();
}

void QuietWatch::KeepaliveSent() {
  // Only the first keepalive of an unanswered run is timed.
  if (outstanding_++ == 0) keepaliveAt_ = clock_.Now();
}

void QuietWatch::KeepaliveAnswered() {
  heard_ = true;
  answersKeepalives_ = true;
  // Only an answer to the one keepalive in flight says how long the round trip took.
  if (outstanding_ == 1) {
    const auto rtt =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - keepaliveAt_);
    longestRoundTrip_ = std::max(longestRoundTrip_, rtt);
  }
  outstanding_ = 0;
}

void QuietWatch::Stop() {
  stopped_ = true;
  timer_.stop();
}

std::chrono::milliseconds QuietWatch::Grace() const {
  // A longest round trip of 2 s raises a grace of 5 s to 6 s.
  return std::max(periods_.grace, 3 * longestRoundTrip_);
}

void QuietWatch::sendProbe() {
  KeepaliveSent();
  if (probe_) probe_();
}

void QuietWatch::Check() {
  if (stopped_) return;
  const Clock::Steady now = clock_.Now();
  if (traffic_) {
    const std::uint64_t t = traffic_();
    if (t != lastTraffic_) {
      lastTraffic_ = t;
      trafficAt_ = now;
    }
  }
  if (heard_) {
    heard_ = false;
    lastHeard_ = now;
    probingSince_.reset();
    return;
  }
  if (probingSince_) {
    // Measured from the first probe, so later probes do not extend the wait.
    if (now - *probingSince_ >= Grace()) {
      stopped_ = true;
      timer_.stop();
      if (onSilent_) onSilent_();
      return;
    }
    sendProbe();
    return;
  }
  // With quiet at 10 s and the server last heard at 100 s, probing can start at 110 s, provided
  // tunnel data was noted at 90 s or later.
  if (!answersKeepalives_ || now - lastHeard_ < periods_.quiet) return;
  // Traffic that stopped with the server's last word counts, as does traffic the server leaves
  // unanswered since.
  if (!trafficAt_ || *trafficAt_ < lastHeard_ - periods_.quiet) return;
  probingSince_ = now;
  sendProbe();
}

}  // namespace quibo::protocol
