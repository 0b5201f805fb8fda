/*
 * Counts tasks under one mutex and wakes waiters at zero; add must precede the task's start, or
 * waitNone may return early.
 */
#include "quibo-gui/mesh/task_count.h"

namespace quibo::gui {

void MeshTaskCount::add() {
  std::lock_guard lock(mu_);
  ++n_;
}

void MeshTaskCount::done() {
  std::lock_guard lock(mu_);
  if (--n_ == 0) none_.notify_all();
}

void MeshTaskCount::waitNone() {
  std::unique_lock lock(mu_);
  none_.wait(lock, [this] { return n_ == 0; });
}

int MeshTaskCount::count() const {
  std::lock_guard lock(mu_);
  return n_;
}

}  // namespace quibo::gui
