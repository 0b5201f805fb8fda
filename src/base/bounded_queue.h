#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quibo {

// A mutex-guarded queue of fixed capacity for handing items between threads without blocking.
// A push into a full queue drops the item and counts it; PushWait instead waits for room (a
// producer that can hold its input back, such as a serial reader). The wake-up hook runs on the pushing
// thread after every accepted push, outside the lock (typically a queued call to the reader).
//
// The items live in a ring that grows up to the capacity and never shrinks. A reader that hands
// popped items back with Recycle lets TryPushWith fill those instead of new ones, so a steady
// stream of byte strings allocates nothing once warm.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) {
    return TryPushWith([&item](T& slot) { slot = std::move(item); });
  }

  // Accepts one item made by fill(slot): slot is a recycled item when there is one, otherwise a
  // default one. fill runs under the queue's lock and must be short.
  template <typename Fill>
  bool TryPushWith(Fill&& fill) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (count_ >= capacity_) {
        ++dropped_;
        return false;
      }
      if (count_ == ring_.size()) growLocked();
      T slot{};
      if (!spare_.empty()) {
        slot = std::move(spare_.back());
        spare_.pop_back();
      }
      fill(slot);
      ring_[(head_ + count_) % ring_.size()] = std::move(slot);
      ++count_;
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }

  // Waits while the queue is full until there is room or stopped() holds; stopped() is checked
  // under the queue's lock whenever the waiter wakes, and WakeWaiters() wakes it. An item refused
  // because of the stop is counted as dropped. Never call it on the reader's own thread.
  template <typename Stopped>
  bool PushWait(T item, Stopped&& stopped) {
    std::function<void()> wake;
    {
      std::unique_lock lock(mu_);
      ++waiters_;
      room_.wait(lock, [&] { return count_ < capacity_ || stopped(); });
      --waiters_;
      if (count_ >= capacity_) {
        ++dropped_;
        return false;
      }
      if (count_ == ring_.size()) growLocked();
      ring_[(head_ + count_) % ring_.size()] = std::move(item);
      ++count_;
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }

  // Wakes every PushWait so that it checks its stop condition again.
  void WakeWaiters() {
    std::lock_guard lock(mu_);
    room_.notify_all();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return popLocked();
  }

  // Takes up to max items, oldest first.
  std::vector<T> Drain(std::size_t max = SIZE_MAX) {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    while (count_ > 0 && out.size() < max) out.push_back(popLocked());
    return out;
  }

  // Hands a popped item back for a later TryPushWith; at most kSpares are kept.
  void Recycle(T item) {
    std::lock_guard lock(mu_);
    if (spare_.size() >= kSpares) return;
    if (spare_.capacity() == 0) spare_.reserve(kSpares);
    spare_.push_back(std::move(item));
  }

  void SetWakeup(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    wake_ = std::move(fn);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::size_t Capacity() const { return capacity_; }
  std::uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  static constexpr std::size_t kSpares = 32;

  T popLocked() {
    T item = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (waiters_ > 0) room_.notify_all();
    return item;
  }

  // Doubles the ring (at least 16, at most the capacity), oldest item first.
  void growLocked() {
    const std::size_t size = std::min(capacity_, std::max<std::size_t>(16, ring_.size() * 2));
    std::vector<T> next(size);
    for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(next);
    head_ = 0;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<T> spare_;
  std::uint64_t dropped_ = 0;
  std::function<void()> wake_;
  std::condition_variable room_;
  std::size_t waiters_ = 0;
};

}  // namespace quibo
