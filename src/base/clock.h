#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quibo {

// What "now" is. Code that reads the time takes a Clock so tests can drive it by hand.
class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Steady Now() const = 0;              // monotonic, for periods and ages
  virtual std::int64_t WallNanos() const = 0;  // wall time, nanoseconds since the Unix epoch
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told to. Safe to read and move from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_nanos = 1'700'000'000'000'000'000) : wall_(wall_nanos) {}

  Steady Now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  std::int64_t WallNanos() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  // Moves both steady and wall time forward.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ += d.count();
  }
  void SetWallNanos(std::int64_t ns) {
    std::lock_guard lock(mu_);
    wall_ = ns;
  }

 private:
  mutable std::mutex mu_;
  Steady steady_{std::chrono::seconds(1000)};
  std::int64_t wall_;
};

}  // namespace quibo
