// The mesh tasks' running count that stopMeshTasks waits on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quibo-gui/mesh/task_count.h"

namespace quibo::gui::testing {
namespace {

TEST(MeshTaskCount, WaitNoneReturnsOnceTheLastTaskIsDone) {
  MeshTaskCount tasks;
  tasks.waitNone();  // nothing counted: returns at once
  tasks.add();
  tasks.add();
  EXPECT_EQ(tasks.count(), 2);
  std::atomic<int> doneCalls{0};
  int seenAtReturn = -1;
  std::thread waiter([&] {
    tasks.waitNone();
    seenAtReturn = doneCalls.load();
  });
  doneCalls.store(1);
  tasks.done();
  doneCalls.store(2);
  tasks.done();
  waiter.join();
  // The waiter returned only after the second done: the count reached zero there.
  EXPECT_EQ(seenAtReturn, 2);
  EXPECT_EQ(tasks.count(), 0);
}

// A task that ends right as the stopper starts waiting, many times over: a lost wake-up would
// leave the stopper waiting for good (what std::atomic::wait does at times under mingw).
TEST(MeshTaskCount, NoWakeUpIsLostWhenTheTaskEndsAsTheWaitBegins) {
  MeshTaskCount tasks;
  for (int round = 0; round < 2000; ++round) {
    tasks.add();
    std::thread task([&] { tasks.done(); });
    tasks.waitNone();
    task.join();
    ASSERT_EQ(tasks.count(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace quibo::gui::testing
