#pragma once

// Packet counts and losses per wall-clock second, kept for the last N recorded seconds, and the
// loss rate over a window measured back from the newest recorded second.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quibo::lossbucket {

struct Bucket {
  std::int64_t UnixSec = 0;
  std::uint64_t Total = 0;  // packets counted in that second
  std::uint64_t Lost = 0;   // packets lost in that second
};

struct WindowResult {
  std::uint64_t Total = 0;
  std::uint64_t Lost = 0;
  double Pct = 0;  // Lost / (Total + Lost) * 100, or 0 without packets
};

// A ring of at most cap buckets with strictly increasing seconds; a second in which nothing was
// recorded has no bucket. Safe to use from several threads.
class Tracker {
 public:
  explicit Tracker(int capacity);  // a capacity below 1 counts as 1
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Adds counts to a second: the newest bucket when unixSec is its second, a new bucket (the
  // oldest one dropped when full) when it is later, nothing when it is earlier.
  void Record(std::int64_t unixSec, std::uint64_t totalDelta, std::uint64_t lostDelta);

  // Sums the buckets whose second is within `seconds` (at least 1) of the newest bucket's.
  WindowResult WindowRate(int seconds) const;

  // A copy of the buckets, oldest first.
  std::vector<Bucket> Buckets() const;

 private:
  const Bucket& at(std::size_t i) const;  // i-th oldest; caller holds mu

  mutable std::mutex mu;
  std::vector<Bucket> buckets;  // ring storage of cap entries
  std::size_t first = 0;        // index of the oldest bucket
  std::size_t count = 0;
};

std::unique_ptr<Tracker> New(int capacity);

// The growth of a counter between two readings; 0 when it went back (a reset counter).
inline std::uint64_t MonotonicDelta(std::uint64_t curr, std::uint64_t prev) {
  return curr >= prev ? curr - prev : 0;
}

}  // namespace quibo::lossbucket
