/*
 * Supplies the process's real clock: one stateless object over the standard steady and system
 * clocks, built on first use and shared by reference.
 */
#include "base/clock.h"

namespace quibo {
namespace {

class systemClock final : public Clock {
 public:
  Steady Now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t WallNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock& SystemClock() {
  static systemClock c;
  return c;
}

}  // namespace quibo
