/*
 * Writes a registration datagram once for the caller, then repeats it from a heap-allocated task
 * driven by two timers. Retry does the first write and passes the bytes to retryLoop, whose
 * RetryTask ticks fast until the observed flag is set or the attempts are spent, then at the
 * keep-alive pace. A closed socket or a cancelled scope leads to finish(), the task's single exit;
 * other write errors are logged and the next tick tries again.
 */
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <utility>

#include "clilog/clilog.h"
#include "udpreg/udpreg.h"

namespace quibo::udpreg {
namespace {

// The retry task: a fast ticker, then a keep-alive ticker, on the event loop of the thread that
// started it. It deletes itself when the scope is cancelled or the socket is found closed.
class RetryTask final : public QObject {
 public:
  RetryTask(ScopePtr scope, QUdpSocket* control, Bytes registration, ObservedFlag observed,
            std::string name, std::chrono::milliseconds interval, int max_retries,
            std::chrono::milliseconds keepalive_interval)
      : scope_(std::move(scope)),
        control_(control),
        registration_(std::move(registration)),
        observed_(std::move(observed)),
        name_(std::move(name)),
        max_retries_(max_retries),
        keepalive_interval_(keepalive_interval) {
    // Both timers are children of the task, so deleting the task deletes them too.
    fast_ = new QTimer(this);
    fast_->setInterval(interval);
    keepalive_ = new QTimer(this);
    keepalive_->setInterval(keepalive_interval);
    QObject::connect(fast_, &QTimer::timeout, this, [this] { onFastTick(); });
    QObject::connect(keepalive_, &QTimer::timeout, this, [this] { onKeepaliveTick(); });
  }

  void Start() {
    // On an already cancelled scope the hook runs here and now: the task ends before its first
    // tick.
    hook_ = scope_->OnCancel([self = QPointer<RetryTask>(this)] {
      if (self) self->finish();
    });
    // finish() may already have queued the deletion, so no timer may start after it.
    if (done_) return;
    if (max_retries_ > 0) {
      fast_->start();
    } else {
      leaveFastPhase();
    }
  }

 private:
  // A null flag counts as never observed, which leaves the attempt limit as the way out of the
  // fast phase.
  bool observed() const { return observed_ && observed_->load(std::memory_order_acquire); }

  void onFastTick() {
    // A cancel from another thread reaches the hook only through this thread's queue.
    if (scope_->Cancelled()) return finish();
    // Tested before the write, so a tick after inbound traffic sends nothing; the next datagram
    // comes one keep-alive interval later.
    if (observed()) return leaveFastPhase();
    ++attempt_;
    if (auto r = detail::writeDatagram(control_.data(), registration_); !r) {
      if (r.error().Is(ErrSocketClosed)) return finish();
      clilog::Logf("%s: UDP reg retry %d/%d write failed: %v", name_, attempt_, max_retries_,
                   r.error());
    }
    // The last attempt switches phase in its own tick. With the defaults, write 30 comes about 30
    // s after the start and the first keep-alive about 15 s after that.
    if (attempt_ >= max_retries_) leaveFastPhase();
  }

  void leaveFastPhase() {
    fast_->stop();
    if (attempt_ >= max_retries_ && !observed()) {
      clilog::Logf(
          "%s: UDP reg fast-retry exhausted %d attempts without inbound; continuing with %s "
          "keepalive",
          name_, max_retries_, clilog::DurationText(keepalive_interval_));
    }
    keepalive_->start();
  }

  void onKeepaliveTick() {
    if (scope_->Cancelled()) return finish();
    if (auto r = detail::writeDatagram(control_.data(), registration_); !r) {
      if (r.error().Is(ErrSocketClosed)) return finish();
      clilog::Logf("%s: UDP reg keepalive write failed: %v", name_, r.error());
    }
  }

  void finish() {
    if (done_) return;
    done_ = true;
    fast_->stop();
    keepalive_->stop();
    scope_->RemoveHook(hook_);
    // Deferred because finish() can run inside a slot of the task's own timers or inside Start(),
    // which still reads done_ afterwards.
    deleteLater();
  }

  ScopePtr scope_;
  // Becomes null when the socket is destroyed; writeDatagram then reports ErrSocketClosed and the
  // task ends.
  QPointer<QUdpSocket> control_;
  Bytes registration_;
  ObservedFlag observed_;
  std::string name_;
  int max_retries_;
  std::chrono::milliseconds keepalive_interval_;
  QTimer* fast_ = nullptr;
  QTimer* keepalive_ = nullptr;
  Scope::HookID hook_ = 0;
  int attempt_ = 0;
  bool done_ = false;
};

}  // namespace

namespace detail {

void retryLoop(const ScopePtr& scope, QUdpSocket* control, Bytes registration,
               ObservedFlag observed, std::string name, std::chrono::milliseconds interval,
               int max_retries, std::chrono::milliseconds keepalive_interval) {
  auto* task = new RetryTask(scope, control, std::move(registration), std::move(observed),
                             std::move(name), interval, max_retries, keepalive_interval);
  task->Start();
}

}  // namespace detail

Result<void> Retry(const ScopePtr& scope, QUdpSocket* control, Bytes registration,
                   ObservedFlag observed, std::string name, const Schedule& schedule) {
  // This write must come before the call below, which moves registration and name away. A failure
  // here does not stop the task from starting.
  Result<void> first = detail::writeDatagram(control, registration);
  if (!first) clilog::Logf("%s: initial UDP reg write failed: %v", name, first.error());
  detail::retryLoop(scope, control, std::move(registration), std::move(observed),
                    std::move(name), schedule.interval, schedule.max_retries,
                    schedule.keepalive_interval);
  return first;
}

Result<void> Retry(const ScopePtr& scope, QUdpSocket* control, Bytes registration,
                   ObservedFlag observed, std::string name) {
  return Retry(scope, control, std::move(registration), std::move(observed), std::move(name),
               Schedule{});
}

}  // namespace quibo::udpreg
