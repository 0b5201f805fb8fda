#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

TEST(BoundedQueue, KeepsOrderWhileTheRingWrapsAndGrows) {
  BoundedQueue<int> q(100);
  int next = 0, want = 0;
  // Pops lag behind pushes so that the ring wraps before each of its growths.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(q.TryPush(next++));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(q.TryPop(), want++);
  }
  EXPECT_EQ(q.Size(), 80u);
  for (int v : q.Drain()) EXPECT_EQ(v, want++);
  EXPECT_EQ(want, next);
}

TEST(BoundedQueue, RecycledItemsCarryTheirStorageIntoLaterPushes) {
  BoundedQueue<std::vector<std::uint8_t>> q(8);
  const std::vector<std::uint8_t> packet(1200, 0xAB);
  auto copy = [&](std::vector<std::uint8_t>& slot) { slot.assign(packet.begin(), packet.end()); };
  ASSERT_TRUE(q.TryPushWith(copy));
  auto first = q.TryPop();
  ASSERT_TRUE(first.has_value());
  const std::uint8_t* storage = first->data();
  q.Recycle(std::move(*first));
  ASSERT_TRUE(q.TryPushWith(copy));
  auto second = q.TryPop();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data(), storage);
  EXPECT_EQ(*second, packet);

  // A full queue does not take the item and leaves the spare alone.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.TryPushWith(copy));
  bool called = false;
  EXPECT_FALSE(q.TryPushWith([&](std::vector<std::uint8_t>&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(q.Dropped(), 1u);
}

}  // namespace
}  // namespace quibo

namespace quibo {
namespace {

// A producer that can hold its input back waits for room instead of dropping; only a stop ends
// the wait without the item, and that one is counted.
TEST(BoundedQueue, PushWaitWaitsForRoomAndOnlyAStopDrops) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{-1};
  std::thread producer([&] { accepted = q.PushWait(3, [&] { return stop.load(); }) ? 1 : 0; });
  // The producer is waiting (the queue stays full) until the reader takes an item.
  EXPECT_EQ(q.Drain(1), std::vector<int>{1});
  producer.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(q.Drain(), (std::vector<int>{2, 3}));
  EXPECT_EQ(q.Dropped(), 0u);

  ASSERT_TRUE(q.TryPush(4));
  ASSERT_TRUE(q.TryPush(5));
  std::thread stopped([&] { accepted = q.PushWait(6, [&] { return stop.load(); }) ? 1 : 0; });
  stop = true;
  q.WakeWaiters();
  stopped.join();
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Drain(), (std::vector<int>{4, 5}));
}

}  // namespace
}  // namespace quibo
