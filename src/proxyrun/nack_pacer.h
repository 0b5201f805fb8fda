#pragma once

// Paces an RTP tunnel's retransmissions: a token bucket refilled at a share of the stream's own
// measured packet rate (a fixed bootstrap rate while the stream is young), and a bounded queue of
// requested (SSRC, sequence number) pairs released one at a time, each costing one token.
//
// Lives on the engine thread. Releases happen from posted calls and from one precise single-shot
// timer armed for exactly the milli-tokens still missing, so Enqueue never waits and never calls
// the release callback itself. All ages and rates come from the clock's steady time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/scope.h"

class QTimer;

namespace quibo::proxyrun {

struct pacerOptions {
  double BudgetFrac = 0.2;  // share of the measured original rate retransmissions may use
  int BootstrapPPS = 60;    // retransmissions per second while younger than BootstrapDur
  std::chrono::nanoseconds BootstrapDur = std::chrono::seconds(5);
  double BucketCapSec = 1.0;  // bucket depth in seconds of budget
  int QueueCap = 1024;        // 0 or less means 1
  std::chrono::nanoseconds MeasureWindow = std::chrono::seconds(5);
};

pacerOptions defaultPacerOptions();
// The defaults with the relay configuration's values where they are greater than 0.
pacerOptions pacerOptionsFrom(double nackBudgetFrac, int nackBootstrapPPS);

struct pacedSeq {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
};

struct pacerStats {
  std::int64_t BudgetPPS = 0;
  std::uint64_t NominalPPS = 0;
  std::uint64_t Enqueued = 0;
  std::uint64_t Dropped = 0;
  std::uint64_t Released = 0;
  std::uint64_t Originals = 0;
};

using PacerRelease = std::function<void(std::uint32_t ssrc, std::uint16_t seq)>;

// Periods of Run's two tickers; only tests change them.
struct pacerTicks {
  std::chrono::milliseconds log{1000};
  std::chrono::milliseconds measure{500};
};

class nackPacer {
 public:
  nackPacer(pacerOptions opts, const Clock& clock, pacerTicks ticks = {});
  ~nackPacer();
  nackPacer(const nackPacer&) = delete;
  nackPacer& operator=(const nackPacer&) = delete;

  // Queues one request without waiting; false (counted as dropped) when the queue is full.
  bool Enqueue(std::uint32_t ssrc, std::uint16_t seq);
  void ObserveOriginal() { ++originalCount; }

  // Fills the bucket to the bootstrap depth and starts releasing on the calling thread's loop
  // until scope ends. Only the first call acts: a tunnel keeps one pacing however often the
  // server re-opens it.
  void Run(const ScopePtr& scope, PacerRelease release);
  bool Running() const { return running; }

  pacerStats Stats() const;

  // Driven by Run's timers; public so a test on a fake clock can step them.
  std::int64_t budgetPPS() const;
  void updateMeasuredPPS();
  void logTick();
  // Releases what the bucket pays for now and re-arms the timer for the rest.
  void pump();

  std::size_t Queued() const { return count; }
  std::int64_t Tokens() const { return tokens; }

 private:
  void refill(Clock::Steady now);
  void schedulePump();
  void armWait();

  const pacerOptions opts;
  const Clock& clock;
  const pacerTicks ticks;

  std::uint64_t originalCount = 0;
  bool haveSample = false;
  Clock::Steady lastSampleTime{};
  std::uint64_t lastSampleCount = 0;
  std::uint64_t measuredPPS = 0;
  const Clock::Steady startedAt;

  std::int64_t tokens = 0;  // milli-tokens: 1000 pay for one retransmission
  Clock::Steady lastTk;

  // A fixed ring: queuing a request never allocates.
  std::vector<pacedSeq> queue;
  std::size_t head = 0;
  std::size_t count = 0;

  std::uint64_t enqueued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t released = 0;
  std::uint64_t droppedLogged = 0;

  bool running = false;
  bool pumpPosted = false;
  ScopePtr scope;
  PacerRelease release;
  std::unique_ptr<QTimer> waitTimer;
  std::unique_ptr<QTimer> logTimer;
  std::unique_ptr<QTimer> measureTimer;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

std::unique_ptr<nackPacer> newNackPacer(pacerOptions opts, const Clock& clock,
                                        pacerTicks ticks = {});

}  // namespace quibo::proxyrun
