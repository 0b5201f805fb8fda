/*
 * Keeps a session going on the calling thread: attempt, run a generation, wait, attempt again,
 * until finish records a result. RunSession spins a local event loop, and Loop is the state
 * machine moved on by timers, the attempt's callback and the end of the current generation. An
 * ended generation passes from current_ to retired_ and is deleted on a later turn of the loop.
 * Callbacks that may outlive Loop share a flag with it and check that before they touch it.
 */
#include "base/session_loop.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace quibo {

void GenerationEnd::Arm(const ScopePtr& scope, std::function<void()> close) {
  scope_ = scope;
  close_ = std::move(close);
  std::weak_ptr<bool> alive = alive_;
  hook_ = scope_->OnCancel([this, alive] {
    // Disarm drops alive_, so a cancel already queued from another thread, which RemoveHook can't
    // recall, ends here without using this.
    if (alive.expired()) return;
    close_();
    if (onEnded_) {
      // Moved out and cleared before the call, so the handler runs at most once and may set a new
      // one.
      auto fn = std::move(onEnded_);
      onEnded_ = nullptr;
      fn();
    }
  });
}

void GenerationEnd::Disarm() {
  // A hook_ of 0 means the scope was already cancelled in Arm and nothing was registered.
  if (scope_ && hook_ != 0) scope_->RemoveHook(hook_);
  hook_ = 0;
  alive_.reset();
}

AttemptOutcome AttemptOutcome::Running(std::unique_ptr<SessionGeneration> g) {
  AttemptOutcome o;
  o.kind = Kind::Running;
  o.generation = std::move(g);
  return o;
}

// Carries two errors because the loop picks by timing: fatal ends the session on the first
// attempt, retry is reported on later ones.
AttemptOutcome AttemptOutcome::CreateFailed(Error fatal, Error retry) {
  AttemptOutcome o;
  o.kind = Kind::CreateFailed;
  o.error = std::move(fatal);
  o.retry = std::move(retry);
  return o;
}

AttemptOutcome AttemptOutcome::ConnectFailed(Error err, std::unique_ptr<SessionGeneration> g) {
  AttemptOutcome o;
  o.kind = Kind::ConnectFailed;
  o.error = std::move(err);
  o.generation = std::move(g);
  return o;
}

AttemptOutcome AttemptOutcome::RegisterFailed(Error err, std::unique_ptr<SessionGeneration> g) {
  AttemptOutcome o;
  o.kind = Kind::RegisterFailed;
  o.error = std::move(err);
  o.generation = std::move(g);
  return o;
}

namespace {

using std::chrono::milliseconds;

class Loop {
 public:
  Loop(ScopePtr scope, const SessionPeriods& periods, SessionHooks hooks, QEventLoop& loop)
      : scope_(std::move(scope)),
        periods_(periods),
        hooks_(std::move(hooks)),
        loop_(loop),
        wait_(periods.first_backoff) {
    waitingTick_.setInterval(periods_.status_emit);
    QObject::connect(&waitingTick_, &QTimer::timeout, &anchor_, [this] {
      if (hooks_.waiting) hooks_.waiting(waitingReason_);
    });
  }

  // The flag falls first, so handlers set off while the generations are destroyed do nothing.
  ~Loop() {
    *alive_ = false;
    current_.reset();
    retired_.clear();
  }

  // The generation's scope is a child of the session's: it ends right after this hook, so the
  // goodbye goes out on a still open socket.
  void OnSessionCancelled() {
    if (current_ && running_) current_->SendBye();
    finish({});
  }

  void Attempt() {
    waitingTick_.stop();
    if (scope_->Cancelled()) return finish({});
    std::shared_ptr<bool> alive = alive_;
    auto called = std::make_shared<bool>(false);
    hooks_.attempt(scope_, [this, alive, called](AttemptOutcome o) {
      // Only the first answer to an attempt counts; a second would start another chain of timers.
      if (*called) return;
      *called = true;
      // An answer that comes after Loop is gone has no owner to go to: its generation is closed
      // here and destroyed with o.
      if (!*alive) {
        if (o.generation) o.generation->Close();
        return;
      }
      outcome(std::move(o));
    });
  }

  Result<void> result() const { return result_; }
  bool done() const { return done_; }

 private:
  void outcome(AttemptOutcome o) {
    // Any outcome uses up the first attempt, so a CreateFailed that follows a ConnectFailed is
    // retried.
    const bool first = first_attempt_;
    first_attempt_ = false;
    if (scope_->Cancelled()) {
      if (o.generation) {
        o.generation->Close();
        retire(std::move(o.generation));
      }
      return finish({});
    }
    switch (o.kind) {
      case AttemptOutcome::Kind::Running:
        return startGeneration(std::move(o.generation));
      case AttemptOutcome::Kind::CreateFailed:
        // A name that never resolved is a configuration fault; a later outage is one more
        // failed attempt.
        if (first) return finish(o.error);
        return connectFailed(o.retry);
      case AttemptOutcome::Kind::ConnectFailed:
        if (o.generation) {
          o.generation->Close();
          retire(std::move(o.generation));
        }
        return connectFailed(o.error);
      case AttemptOutcome::Kind::RegisterFailed:
        if (hooks_.log.registerFailed) hooks_.log.registerFailed(o.error);
        if (o.generation) {
          o.generation->Close();
          retire(std::move(o.generation));
        }
        enterWaiting(o.error.Message());
        // Unlike a failed connect, a refused registration doesn't lengthen the wait: at 4 s, the
        // next one starts from 4 s again.
        return waitThenAttempt(wait_, wait_);
    }
  }

  void connectFailed(const Error& err) {
    if (hooks_.log.connectFailed) hooks_.log.connectFailed(err, wait_);
    enterWaiting(err.Message());
    // Doubles up to the cap: from 1 s with a cap of 5 s, the waits are 1, 2, 4, 5, 5 s.
    waitThenAttempt(wait_, std::min(wait_ * 2, periods_.max_backoff));
  }

  void waitThenAttempt(milliseconds wait, milliseconds next) {
    std::shared_ptr<bool> alive = alive_;
    // With anchor_ as context, a pending timer dies with Loop.
    QTimer::singleShot(wait, &anchor_, [this, alive, next] {
      if (!*alive) return;
      wait_ = next;
      Attempt();
    });
  }

  void startGeneration(std::unique_ptr<SessionGeneration> g) {
    // Running without a generation ends the session as a success.
    if (!g) return finish({});
    current_ = std::move(g);
    // Set, like the end handler, before Run, so an end reported from inside Run is handled too.
    running_ = true;
    std::shared_ptr<bool> alive = alive_;
    current_->SetOnEnded([this, alive] {
      if (*alive) generationEnded();
    });
    current_->Run();
  }

  void generationEnded() {
    running_ = false;
    // Read before the generation is closed and moved away.
    std::string why = current_ ? current_->EndReason() : std::string();
    if (current_) current_->Close();
    retire(std::move(current_));
    if (scope_->Cancelled()) return finish({});
    enterWaiting(why.empty() ? std::string("connection lost") : why);
    if (hooks_.log.reconnecting) hooks_.log.reconnecting(periods_.reconnect_pause);
    // A generation that ran clears earlier doubling: the next attempt comes after reconnect_pause,
    // and if its connect fails, the wait is first_backoff again.
    wait_ = periods_.first_backoff;
    waitThenAttempt(periods_.reconnect_pause, periods_.first_backoff);
  }

  // Ended generations are deleted from the loop, never inside one of their own handlers.
  void retire(std::unique_ptr<SessionGeneration> g) {
    if (!g) return;
    retired_.push_back(std::move(g));
    std::shared_ptr<bool> alive = alive_;
    // The zero timer fires once control is back in the event loop, and clears everything retired
    // by then.
    QTimer::singleShot(0, &anchor_, [this, alive] {
      if (*alive) retired_.clear();
    });
  }

  void enterWaiting(std::string reason) {
    waitingReason_ = std::move(reason);
    if (!hooks_.waiting) return;
    hooks_.waiting(waitingReason_);
    // The reason has just been reported once; the tick repeats it every status_emit until the next
    // attempt or finish stops it.
    waitingTick_.start();
  }

  void finish(Result<void> r) {
    waitingTick_.stop();
    // The first result stands; later calls only stop the tick.
    if (done_) return;
    done_ = true;
    result_ = std::move(r);
    loop_.quit();
  }

  ScopePtr scope_;
  SessionPeriods periods_;
  SessionHooks hooks_;
  QEventLoop& loop_;
  QObject anchor_;
  QTimer waitingTick_;
  std::string waitingReason_;
  milliseconds wait_;
  bool first_attempt_ = true;
  bool running_ = false;
  bool done_ = false;
  Result<void> result_;
  std::unique_ptr<SessionGeneration> current_;
  std::vector<std::unique_ptr<SessionGeneration>> retired_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Result<void> RunSession(const ScopePtr& scope, const SessionPeriods& periods, SessionHooks hooks) {
  if (scope->Cancelled()) return {};
  QEventLoop loop;
  Loop session(scope, periods, std::move(hooks), loop);
  // A cancel from another thread reaches the hook as a queued call, which may run only after this
  // function has returned.
  auto live = std::make_shared<Loop*>(&session);
  auto hook = scope->OnCancel([live] {
    if (*live) (*live)->OnSessionCancelled();
  });
  // Deferred so that the first attempt runs inside exec, where finish can quit the loop.
  QTimer::singleShot(0, &loop, [&session] { session.Attempt(); });
  // A scope cancelled since the check at the top has run the hook at once; quit has no effect
  // before exec, so done() must be asked here.
  if (!session.done()) loop.exec();
  scope->RemoveHook(hook);
  *live = nullptr;
  return session.result();
}

}  // namespace quibo
