/*
 * Watches one session with four timers and reports through hooks when to send a keepalive, repeat
 * the registration or give up. The owner calls Start, then feeds in what arrives: Heard for any
 * datagram, ControlMessage for control ones, Answered for replies to the registration. The probe
 * tick judges quiet from those notes, and at most one series of repeated registrations runs at a
 * time. Every way of giving up passes through gone(), which stops all timers before telling the
 * owner.
 */
#include "protocol/liveness.h"

#include <algorithm>

namespace quibo::protocol {

// The timers tick on their own periods; the clock only measures how long the server has been
// quiet or silent, so a test may move it by hand while the timers run.
Liveness::Liveness(const Clock& clock, const SessionPeriods& periods, LivenessHooks hooks)
    : clock_(clock), periods_(periods), hooks_(std::move(hooks)), lastHeard_(clock.Now()) {
  keepaliveTimer_.setInterval(periods_.keepalive);
  QObject::connect(&keepaliveTimer_, &QTimer::timeout, &keepaliveTimer_, [this] { KeepaliveTick(); });
  probeTimer_.setInterval(periods_.quiet_probe);
  QObject::connect(&probeTimer_, &QTimer::timeout, &probeTimer_, [this] { ProbeTick(); });
  seriesTimer_.setSingleShot(true);
  QObject::connect(&seriesTimer_, &QTimer::timeout, &seriesTimer_, [this] { SeriesTick(); });
  refusalTimer_.setSingleShot(true);
  // A negative period is raised to zero here; Refused() never starts the timer for zero or less,
  // which switches the verdict off.
  refusalTimer_.setInterval(std::max(periods_.refused, std::chrono::milliseconds(0)));
  QObject::connect(&refusalTimer_, &QTimer::timeout, &refusalTimer_, [this] { RefusalTick(); });
}

Liveness::~Liveness() { Stop(); }

void Liveness::Start(std::optional<Clock::Steady> lastControl, bool awaitingAnswer) {
  stopped_ = false;
  lastControl_ = lastControl;
  lastHeard_ = clock_.Now();
  keepaliveTimer_.start();  // nothing is sent at once
  probeTimer_.start();
  if (awaitingAnswer) startSeries(Series::Unanswered);
}

void Liveness::Stop() {
  stopped_ = true;
  keepaliveTimer_.stop();
  probeTimer_.stop();
  seriesTimer_.stop();
  refusalTimer_.stop();
}

// Only sets a flag; ProbeTick later turns it into a time, so quiet is counted from the tick that
// noticed the datagram. An Unanswered series keeps running, since only an answer settles it.
void Liveness::Heard() {
  heard_ = true;
  refusalTimer_.stop();
  // The server knows the session again; a repeat already in the air may still be answered.
  if (series_ == Series::Quiet) stopSeries();
}

void Liveness::ControlMessage() {
  Heard();
  lastControl_ = clock_.Now();
}

void Liveness::Refused() {
  // Further refusals do not push back a deadline that is already running.
  if (stopped_ || periods_.refused.count() <= 0 || refusalTimer_.isActive()) return;
  refusalTimer_.start();
}

Liveness::Answer Liveness::Answered() {
  Answer a = Answer::First;
  // Tested before the series, because Heard() may already have stopped the Quiet series while its
  // registration still awaits this answer.
  if (probeOutstanding_) {
    a = Answer::Probe;
  } else if (series_ == Series::Unanswered && seriesWrites_ > 0) {
    a = Answer::Repeat;
  }
  probeOutstanding_ = false;
  if (series_ != Series::None) stopSeries();
  return a;
}

void Liveness::KeepaliveTick() {
  if (stopped_) return;
  // Only control messages reset this limit, so tunnel data alone does not keep the generation
  // alive. Without a lastControl_ there is no limit.
  if (lastControl_ && clock_.Now() - *lastControl_ > periods_.silence) {
    gone("server timeout");
    return;
  }
  if (hooks_.keepalive) hooks_.keepalive();
}

void Liveness::ProbeTick() {
  if (stopped_) return;
  const Clock::Steady now = clock_.Now();
  if (heard_) {
    heard_ = false;
    lastHeard_ = now;
    probing_ = false;
    return;
  }
  const auto quietFor = now - lastHeard_;
  if (quietFor < periods_.quiet) return;
  probing_ = true;
  if (hooks_.keepalive) hooks_.keepalive();
  // The keepalive hook may have called Stop(); going on would start the series timer again on a
  // stopped watch.
  if (stopped_) return;
  // With quiet at 3 s and reregister_after at 5 s, probes start once 3 s are quiet and the
  // registration is rewritten from 8 s on. A running Unanswered series already repeats it, so no
  // second one starts.
  if (series_ == Series::None && quietFor >= periods_.quiet + periods_.reregister_after) {
    startSeries(Series::Quiet);
    reregister();
  }
}

void Liveness::SeriesTick() {
  if (stopped_ || series_ == Series::None) return;
  // The outer max keeps the cap from falling below the first wait.
  const auto longest =
      std::max(periods_.first_backoff, std::min(periods_.max_backoff, periods_.reregister_max));
  // With a first wait of 1 s and a cap of 5 s the waits are 1, 2, 4, 5, 5 s, so repeats fall 1, 3,
  // 7 and 12 s after the series began.
  nextWait_ = std::min(nextWait_ * 2, longest);
  ++seriesStarts_;
  seriesTimer_.start(nextWait_);  // before the write: a write that ends the generation stops it
  reregister();
}

void Liveness::startSeries(Series kind) {
  series_ = kind;
  seriesWrites_ = 0;
  nextWait_ = periods_.first_backoff;
  ++seriesStarts_;
  seriesTimer_.start(nextWait_);
}

void Liveness::stopSeries() {
  series_ = Series::None;
  seriesTimer_.stop();
}

void Liveness::reregister() {
  ++seriesWrites_;
  // Set before the hook runs, so that an answer arriving during the write already counts as a
  // probe's.
  if (series_ == Series::Quiet) probeOutstanding_ = true;
  if (hooks_.reregister) hooks_.reregister();
}

void Liveness::gone(const char* reason) {
  if (stopped_) return;
  // Stopping first makes a second call return early, even one made from within the hook.
  Stop();
  if (hooks_.gone) hooks_.gone(reason);
}

std::unique_ptr<Liveness> NewLiveness(ControlLink& link, const Clock& clock,
                                      const SessionPeriods& periods,
                                      std::function<void()> reregister,
                                      std::function<void(const char* reason)> gone) {
  auto live = std::make_unique<Liveness>(
      clock, periods,
      LivenessHooks{
          .keepalive = [&link] { (void)link.sendV2Control(Packet{TypeKeepalive, link.sessionID(), {}}); },
          .reregister = std::move(reregister),
          .gone = std::move(gone),
      });
  Liveness* watch = live.get();
  // The link keeps a plain pointer to the watch and the keepalive hook a reference to the link, so
  // the link must outlive the watch and report no refusal after the watch is gone.
  link.SetOnRefused([watch] { watch->Refused(); });
  return live;
}

}  // namespace quibo::protocol
