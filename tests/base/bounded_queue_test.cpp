#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace quibo {
namespace {

TEST(BoundedQueue, FullQueueDropsAndCounts) {
  BoundedQueue<int> q(3);
  int wakes = 0;
  q.SetWakeup([&] { ++wakes; });
  for (int i = 0; i < 5; ++i) q.TryPush(i);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(wakes, 3) << "only accepted pushes wake the reader";
  EXPECT_EQ(q.TryPop(), 0);
  EXPECT_TRUE(q.TryPush(9));
  EXPECT_EQ(q.Drain(), (std::vector<int>{1, 2, 9}));
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, DrainTakesAtMostMaxOldestFirst) {
  BoundedQueue<std::string> q(10);
  for (const char* s : {"a", "b", "c"}) q.TryPush(s);
  EXPECT_EQ(q.Drain(2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.Drain(), (std::vector<std::string>{"c"}));
}

TEST(BoundedQueue, ConcurrentProducersLoseNothingButTheOverflow) {
  BoundedQueue<int> q(256);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < 1000; ++i) q.TryPush(t * 1000 + i);
    });
  }
  std::size_t popped = 0;
  while (popped + q.Dropped() < 4000) popped += q.Drain().size();
  for (auto& p : producers) p.join();
  popped += q.Drain().size();
  EXPECT_EQ(popped + q.Dropped(), 4000u);
}

}  // namespace
}  // namespace quibo
