#pragma once

// A LinkLoop for the mesh link's tests: timers on a FakeClock, stepped by hand, and posted
// calls run when the test says so. Everything runs on the test's thread.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "sensormesh/link.h"

namespace quibo::testsupport {

class FakeLinkLoop final : public sensormesh::LinkLoop {
 public:
  explicit FakeLinkLoop(FakeClock& clock) : clock_(clock) {}

  // Posts may come from any thread; they run in RunPosted or Advance.
  void Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  TimerID Every(std::chrono::nanoseconds period, std::function<void()> fn) override {
    return add(period, std::move(fn), false);
  }
  TimerID After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    return add(delay, std::move(fn), true);
  }
  void Reset(TimerID id, std::chrono::nanoseconds period) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.period = period;
    it->second.due = clock_.Now() + period;
  }
  void Stop(TimerID id) override { timers_.erase(id); }

  // Runs posted calls, and those they post, until none is left.
  void RunPosted() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(posted_);
      }
      if (batch.empty()) return;
      for (auto& fn : batch) fn();
    }
  }

  // Moves the clock forward by d, firing every timer that falls due on the way in time order
  // (the clock stands at each timer's due time while it runs), posted calls after each.
  void Advance(std::chrono::nanoseconds d) {
    const auto until = clock_.Now() + d;
    RunPosted();
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= until && (next == timers_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == timers_.end()) break;
      if (next->second.due > clock_.Now()) clock_.Advance(next->second.due - clock_.Now());
      auto fn = next->second.fn;
      if (next->second.once) {
        timers_.erase(next);
      } else {
        next->second.due += next->second.period;
      }
      fn();
      RunPosted();
    }
    if (until > clock_.Now()) clock_.Advance(until - clock_.Now());
    RunPosted();
  }

  std::size_t Timers() const { return timers_.size(); }

 private:
  struct timer {
    Clock::Steady due;
    std::chrono::nanoseconds period;
    std::function<void()> fn;
    bool once;
  };
  TimerID add(std::chrono::nanoseconds d, std::function<void()> fn, bool once) {
    const TimerID id = next_++;
    timers_.emplace(id, timer{clock_.Now() + d, d, std::move(fn), once});
    return id;
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::map<TimerID, timer> timers_;
  TimerID next_ = 1;
};

}  // namespace quibo::testsupport
