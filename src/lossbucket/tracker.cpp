#include "lossbucket/lossbucket.h"

#include <algorithm>

namespace quibo::lossbucket {

Tracker::Tracker(int capacity) : buckets(static_cast<std::size_t>(std::max(capacity, 1))) {}

std::unique_ptr<Tracker> New(int capacity) { return std::make_unique<Tracker>(capacity); }

const Bucket& Tracker::at(std::size_t i) const { return buckets[(first + i) % buckets.size()]; }

void Tracker::Record(std::int64_t unixSec, std::uint64_t totalDelta, std::uint64_t lostDelta) {
  std::lock_guard lock(mu);
  if (count > 0) {
    Bucket& newest = buckets[(first + count - 1) % buckets.size()];
    if (unixSec == newest.UnixSec) {
      newest.Total += totalDelta;
      newest.Lost += lostDelta;
      return;
    }
    if (unixSec < newest.UnixSec) return;
  }
  if (count == buckets.size()) {
    first = (first + 1) % buckets.size();
    --count;
  }
  buckets[(first + count) % buckets.size()] = Bucket{unixSec, totalDelta, lostDelta};
  ++count;
}

WindowResult Tracker::WindowRate(int seconds) const {
  std::lock_guard lock(mu);
  WindowResult r;
  if (count == 0) return r;
  if (seconds <= 0) seconds = 1;
  // A bucket is in the window while it is less than `seconds` behind the newest one; the
  // difference is taken unsigned so that extreme seconds cannot overflow.
  const auto newest = static_cast<std::uint64_t>(at(count - 1).UnixSec);
  for (std::size_t i = count; i-- > 0;) {
    const Bucket& b = at(i);
    if (newest - static_cast<std::uint64_t>(b.UnixSec) >= static_cast<std::uint64_t>(seconds)) break;
    r.Total += b.Total;
    r.Lost += b.Lost;
  }
  // Summed in floating point: total + lost may exceed 64 bits.
  const double all = static_cast<double>(r.Total) + static_cast<double>(r.Lost);
  if (all > 0) r.Pct = static_cast<double>(r.Lost) / all * 100;
  return r;
}

std::vector<Bucket> Tracker::Buckets() const {
  std::lock_guard lock(mu);
  std::vector<Bucket> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(at(i));
  return out;
}

}  // namespace quibo::lossbucket
