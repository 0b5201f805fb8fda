/*
 * Drives the per-second loss tracker with made-up second numbers, so no test depends on a clock.
 * Records go in by second, and the tests read back either the kept buckets, oldest first, or the
 * sums over a window that ends at the newest bucket. The counter difference used for running
 * totals is checked on its own at the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lossbucket/lossbucket.h"

namespace quibo::lossbucket {
namespace {

struct Rec {
  std::int64_t sec;
  std::uint64_t total;
  std::uint64_t lost;
};

std::vector<std::int64_t> Seconds(const Tracker& t) {
  std::vector<std::int64_t> out;
  for (const Bucket& b : t.Buckets()) out.push_back(b.UnixSec);
  return out;
}

TEST(TrackerTest, SameSecondAddsUpAndEarlierSecondIsIgnored) {
  auto t = New(300);
  t->Record(50, 10, 1);
  t->Record(50, 5, 2);
  // Second 49 lies before the newest bucket, so its 100 packets must neither open a bucket nor
  // leak into second 50.
  t->Record(49, 100, 100);
  ASSERT_EQ(t->Buckets().size(), 1u);
  const Bucket b = t->Buckets()[0];
  EXPECT_EQ(b.UnixSec, 50);
  EXPECT_EQ(b.Total, 15u);
  EXPECT_EQ(b.Lost, 3u);
}

TEST(TrackerTest, FullRingDropsOldestAcrossManyWraps) {
  auto t = New(3);
  for (std::int64_t s = 10; s <= 13; ++s) t->Record(s, 1, 0);
  EXPECT_EQ(Seconds(*t), (std::vector<std::int64_t>{11, 12, 13}));

  // Many laps around the ring: still the newest three, oldest first, counts intact.
  for (std::int64_t s = 14; s <= 40; ++s) t->Record(s, static_cast<std::uint64_t>(s), 1);
  EXPECT_EQ(Seconds(*t), (std::vector<std::int64_t>{38, 39, 40}));
  // The newest second is 40, so the cutoff is 40 - 2 = 38 and bucket 38 itself stays out: 39 + 40
  // = 79 packets, one lost in each.
  const WindowResult r = t->WindowRate(2);  // seconds 39 and 40
  EXPECT_EQ(r.Total, 79u);
  EXPECT_EQ(r.Lost, 2u);
}

TEST(TrackerTest, CapacityBelowOneKeepsOneBucket) {
  for (int cap : {0, -4}) {
    auto t = New(cap);
    t->Record(1, 1, 0);
    t->Record(2, 2, 0);
    EXPECT_EQ(Seconds(*t), (std::vector<std::int64_t>{2})) << cap;
  }
}

TEST(TrackerTest, WindowRate) {
  const std::vector<Rec> spread = {{100, 90, 10}, {129, 100, 0}};
  struct Case {
    const char* name;
    std::vector<Rec> records;
    int seconds;
    std::uint64_t total, lost;
    double pct;
  };
  // A bucket counts when its second is above newest - seconds. For 30 s that is 129 - 30 = 99, so
  // second 100 is in; for 29 s the cutoff is 100 and it is out. The percentage is lost / (total +
  // lost), here 10 / 200 = 5, and is 0 when both are 0.
  const Case cases[] = {
      {"30 s reaches back to the cutoff's next second", spread, 30, 190, 10, 5.0},
      {"29 s stops at the cutoff bucket", spread, 29, 100, 0, 0.0},
      {"0 s counts as 1", spread, 0, 100, 0, 0.0},
      {"negative counts as 1", {{5, 1, 1}, {6, 3, 1}}, -3, 3, 1, 25.0},
      {"window from the newest bucket, not from now", {{1000, 0, 4}}, 1, 0, 4, 100.0},
      {"empty", {}, 30, 0, 0, 0.0},
      {"buckets without packets", {{1, 0, 0}, {2, 0, 0}}, 30, 0, 0, 0.0},
      {"extreme seconds do not overflow",
       {{INT64_MIN, 7, 0}, {INT64_MAX, 1, 1}}, 30, 1, 1, 50.0},
  };
  for (const Case& c : cases) {
    auto t = New(300);
    for (const Rec& r : c.records) t->Record(r.sec, r.total, r.lost);
    const WindowResult r = t->WindowRate(c.seconds);
    EXPECT_EQ(r.Total, c.total) << c.name;
    EXPECT_EQ(r.Lost, c.lost) << c.name;
    EXPECT_DOUBLE_EQ(r.Pct, c.pct) << c.name;
  }
}

TEST(MonotonicDeltaTest, NeverNegative) {
  struct Case {
    std::uint64_t curr, prev, want;
  };
  // A counter that went backwards, as after a restart, gives 0 and not a huge unsigned wrap.
  const Case cases[] = {{5, 7, 0}, {7, 5, 2}, {9, 9, 0}, {UINT64_MAX, 0, UINT64_MAX}, {0, UINT64_MAX, 0}};
  for (const Case& c : cases) EXPECT_EQ(MonotonicDelta(c.curr, c.prev), c.want) << c.curr << " " << c.prev;
}

}  // namespace
}  // namespace quibo::lossbucket
