#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quibo {

// A mutex-guarded queue of fixed capacity for handing items between threads without blocking.
// A push into a full queue drops the item and counts it. The wake-up hook runs on the pushing
// thread after every accepted push, outside the lock (typically a queued call to the reader).
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      items_.push_back(std::move(item));
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Takes up to max items, oldest first.
  std::vector<T> Drain(std::size_t max = SIZE_MAX) {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return out;
  }

  void SetWakeup(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    wake_ = std::move(fn);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  std::uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::uint64_t dropped_ = 0;
  std::function<void()> wake_;
};

}  // namespace quibo
