#pragma once

// A count of running background tasks that a stopper can wait on. A mutex and a condition
// variable rather than std::atomic<int>::wait: mingw-w64's libstdc++ (GCC 12) can lose the
// wake-up of an atomic wait, and the waiter then sleeps for good.

#include <condition_variable>
#include <mutex>

namespace quibo::gui {

class MeshTaskCount {
 public:
  void add();
  void done();
  // Returns once no task is counted.
  void waitNone();
  int count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable none_;
  int n_ = 0;
};

}  // namespace quibo::gui
