#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace quibo {

// A cancellation scope. Scopes form a tree: cancelling one cancels its children after its own
// hooks. Cancel may be called from any thread; each hook runs on the thread that registered it
// (directly when that is the cancelling thread, else as a queued call on that thread's event loop).
class Scope : public std::enable_shared_from_this<Scope> {
 public:
  using HookID = std::uint64_t;
  struct Anchor;  // where the queued hooks of one thread are delivered (opaque)

  static std::shared_ptr<Scope> NewRoot();
  // A child of a cancelled scope starts cancelled.
  std::shared_ptr<Scope> NewChild();

  void Cancel();
  bool Cancelled() const;

  // Registers fn to run once when the scope is cancelled, on the calling thread.
  // When the scope is already cancelled, fn runs at once and 0 is returned.
  HookID OnCancel(std::function<void()> fn);
  // Same, but fn runs on whatever thread cancels (it must be thread-safe).
  HookID OnCancelAnyThread(std::function<void()> fn);
  void RemoveHook(HookID id);

  // Ties a timer, socket or server (living on the calling thread) to this scope: on cancel it is
  // stopped or closed on its own thread. The object is not deleted; its parent still owns it.
  void Own(QObject* obj);

  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Scope() = default;
  struct hook {
    HookID id;
    std::shared_ptr<Anchor> anchor;  // the registering thread's; null: the cancelling thread
    std::function<void()> fn;
  };
  static std::shared_ptr<Anchor> threadAnchor();
  HookID addHook(std::shared_ptr<Anchor> anchor, std::function<void()> fn);

  mutable std::mutex mu_;
  // Written under mu_; read without it by Cancelled(), which every datagram's path asks.
  std::atomic<bool> cancelled_{false};
  HookID next_id_ = 1;
  std::vector<hook> hooks_;
  std::vector<std::weak_ptr<Scope>> children_;
};

using ScopePtr = std::shared_ptr<Scope>;

// Runs an event loop on the calling thread until the scope is cancelled.
void RunUntilCancelled(const ScopePtr& scope);

// Blocks the calling (non-engine) thread for d or until the scope is cancelled; false when it
// was cancelled.
bool PauseUnlessCancelled(const ScopePtr& scope, std::chrono::milliseconds d);

}  // namespace quibo
