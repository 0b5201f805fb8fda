/*
 * Pays for queued retransmission requests out of a token bucket. Enqueue writes to a ring and
 * posts a pump; the pump refills the bucket and hands requests to the callback until tokens run
 * short, when it arms waitTimer, or until a pass is used up, when it posts the next one. The count
 * of original packets feeds a running average that sets the refill rate once the bootstrap time is
 * over. Requests may be queued before Run, but they stay in the ring until Run has made the
 * timers.
 */
#include "proxyrun/nack_pacer.h"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "clilog/clilog.h"

namespace quibo::proxyrun {
namespace {

// Releases per pass over the queue; a pass that could release more posts another, so the loop
// serves the tunnel's sockets between passes.
constexpr int kReleasesPerPass = 64;
// Retry period for a bootstrap rate of 0 or less, where no arrival time for the next token can be
// computed.
constexpr std::chrono::milliseconds kZeroRateWait{100};
constexpr std::chrono::milliseconds kMinWait{1};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

pacerOptions defaultPacerOptions() { return pacerOptions{}; }

pacerOptions pacerOptionsFrom(double nackBudgetFrac, int nackBootstrapPPS) {
  pacerOptions o = defaultPacerOptions();
  if (nackBudgetFrac > 0) o.BudgetFrac = nackBudgetFrac;
  if (nackBootstrapPPS > 0) o.BootstrapPPS = nackBootstrapPPS;
  return o;
}

nackPacer::nackPacer(pacerOptions o, const Clock& c, pacerTicks t)
    : opts([&] {
        // With 0 slots every Enqueue would find the ring full, and a negative capacity would turn
        // into a huge size below.
        if (o.QueueCap <= 0) o.QueueCap = 1;
        return o;
      }()),
      clock(c),
      ticks(t),
      startedAt(c.Now()),
      lastTk(startedAt),
      queue(static_cast<std::size_t>(opts.QueueCap)) {}

// Expires the guard that Run's cancel handler holds: the scope can outlive the pacer, and its
// later end must not reach destroyed timers.
nackPacer::~nackPacer() { alive.reset(); }

std::unique_ptr<nackPacer> newNackPacer(pacerOptions opts, const Clock& clock, pacerTicks ticks) {
  return std::make_unique<nackPacer>(opts, clock, ticks);
}

bool nackPacer::Enqueue(std::uint32_t ssrc, std::uint16_t seq) {
  // A full ring refuses the new request and keeps the older ones.
  if (count == queue.size()) {
    ++dropped;
    return false;
  }
  // The tail wraps around: with 1024 slots, head 1000 and count 30 the entry goes to slot 6.
  queue[(head + count) % queue.size()] = pacedSeq{ssrc, seq};
  ++count;
  ++enqueued;
  schedulePump();
  return true;
}

std::int64_t nackPacer::budgetPPS() const {
  if (clock.Now() - startedAt < opts.BootstrapDur) return opts.BootstrapPPS;
  const auto b = static_cast<std::int64_t>(static_cast<double>(measuredPPS) * opts.BudgetFrac);
  // The product is cut to a whole number, so 3 measured packets per second at a share of 0.2 give
  // 0; the floor of 1 keeps the queue draining on a quiet stream.
  return b <= 0 ? 1 : b;
}

void nackPacer::updateMeasuredPPS() {
  const Clock::Steady now = clock.Now();
  // The first sample covers the time since construction, counted from zero packets.
  const Clock::Steady prevTime = haveSample ? lastSampleTime : startedAt;
  const std::uint64_t prevCount = haveSample ? lastSampleCount : 0;
  const double elapsed = seconds(now - prevTime);
  // Avoids dividing by zero; the sample stays put, so its packets count in the next call.
  if (elapsed <= 0) return;
  const auto inst = static_cast<std::uint64_t>(static_cast<double>(originalCount - prevCount) / elapsed);
  // A longer gap weighs more: 0.5 s against a 5 s window weighs 0.1, so an average of 100 and a
  // new rate of 200 give 110. A gap of a whole window or more replaces the average.
  const double weight = std::min(1.0, elapsed / seconds(opts.MeasureWindow));
  measuredPPS = static_cast<std::uint64_t>((1 - weight) * static_cast<double>(measuredPPS) +
                                           weight * static_cast<double>(inst));
  haveSample = true;
  lastSampleTime = now;
  lastSampleCount = originalCount;
}

void nackPacer::logTick() {
  if (dropped == droppedLogged) return;
  clilog::Logf("[NACK] pacer dropped=%d (cumulative) budget_pps=%d nominal_pps=%d", dropped,
               budgetPPS(), measuredPPS);
  droppedLogged = dropped;
}

pacerStats nackPacer::Stats() const {
  return pacerStats{budgetPPS(), measuredPPS, enqueued, dropped, released, originalCount};
}

// Whole milli-tokens only: elapsed time worth less than one stays unspent, lastTk unmoved.
void nackPacer::refill(Clock::Steady now) {
  const std::int64_t rate = budgetPPS();
  const auto add = static_cast<std::int64_t>(seconds(now - lastTk) * static_cast<double>(rate) * 1000);
  if (add <= 0) return;
  // At 60 per second and a depth of 1 second the bucket holds 60000, a burst of 60 releases. When
  // the rate falls, the min below also cuts tokens saved at the higher rate.
  const auto depth =
      static_cast<std::int64_t>(static_cast<double>(rate) * 1000 * opts.BucketCapSec);
  tokens = std::min(tokens + add, depth);
  lastTk = now;
}

void nackPacer::Run(const ScopePtr& s, PacerRelease fn) {
  // A null or cancelled scope leaves running false, so a later call can still start the pacer.
  if (running || !s || s->Cancelled()) return;
  running = true;
  scope = s;
  release = std::move(fn);
  tokens = static_cast<std::int64_t>(static_cast<double>(opts.BootstrapPPS) * 1000 *
                                     opts.BucketCapSec);
  lastTk = clock.Now();

  waitTimer = std::make_unique<QTimer>();
  waitTimer->setSingleShot(true);
  waitTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(waitTimer.get(), &QTimer::timeout, waitTimer.get(), [this] { pump(); });
  logTimer = std::make_unique<QTimer>();
  logTimer->setInterval(ticks.log);
  QObject::connect(logTimer.get(), &QTimer::timeout, logTimer.get(), [this] { logTick(); });
  logTimer->start();
  measureTimer = std::make_unique<QTimer>();
  measureTimer->setInterval(ticks.measure);
  QObject::connect(measureTimer.get(), &QTimer::timeout, measureTimer.get(),
                   [this] { updateMeasuredPPS(); });
  measureTimer->start();

  std::weak_ptr<bool> guard = alive;
  // A pump already posted is not withdrawn here; it sees the cancelled scope and returns.
  scope->OnCancel([this, guard] {
    if (guard.expired()) return;
    waitTimer->stop();
    logTimer->stop();
    measureTimer->stop();
  });
  schedulePump();
}

void nackPacer::schedulePump() {
  // At most one wake-up is pending. While the wait timer runs the bucket cannot pay, so a new
  // request gains nothing from an earlier pump. The running test comes first because waitTimer is
  // null before Run.
  if (!running || pumpPosted || waitTimer->isActive()) return;
  pumpPosted = true;
  // With the timer as context, Qt discards the posted call if the timer is destroyed first, so the
  // captured pointer is not used after the pacer is gone.
  QMetaObject::invokeMethod(
      waitTimer.get(),
      [this] {
        pumpPosted = false;
        pump();
      },
      Qt::QueuedConnection);
}

void nackPacer::pump() {
  if (!running || scope->Cancelled()) return;
  for (int i = 0; i < kReleasesPerPass && count > 0; ++i) {
    refill(clock.Now());
    if (tokens < 1000) {
      armWait();
      return;
    }
    tokens -= 1000;
    // The entry is copied out and the ring and counters are brought up to date before the callback
    // runs, so a callback that calls Enqueue finds them consistent.
    const pacedSeq r = queue[head];
    head = (head + 1) % queue.size();
    --count;
    ++released;
    release(r.ssrc, r.seq);
    if (scope->Cancelled()) return;  // the callback may end the tunnel
  }
  if (count > 0) schedulePump();
}

void nackPacer::armWait() {
  const std::int64_t rate = budgetPPS();
  std::chrono::nanoseconds wait = kZeroRateWait;
  if (rate > 0) {
    // An empty bucket at 60 per second lacks 1000 of 60000 a second, about 16.67 ms, and the timer
    // gets 17. Rounding up avoids waking just before the token is complete.
    const double secs = static_cast<double>(1000 - tokens) / (static_cast<double>(rate) * 1000);
    wait = std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(secs * 1e9)));
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
  ms = std::max(ms, kMinWait);
  waitTimer->start(ms);
}

}  // namespace quibo::proxyrun
