#pragma once

// A runner that holds its caller's thread until a scope is cancelled (the simulator's drone and
// camera, the video pull), run on a thread of its own for a test.

#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/scope.h"
#include "support/tools.h"

namespace quibo::testsupport {

// Runs fn(scope) on a thread of its own; Stop cancels the scope and waits for fn to return.
// Listening() is the address fn reported through its hook (set by the caller's hook).
class RunnerThread {
 public:
  template <typename Fn>
  void Start(Fn fn) {
    thread_.reset(QThread::create([this, fn] {
      Result<void> r = fn(scope_);
      std::lock_guard lock(mu_);
      if (!r) err_ = r.error().Message();
      ok_ = r.has_value();
      returned_ = true;
    }));
    thread_->start();
  }
  ~RunnerThread() { Stop(); }
  void Stop() {
    scope_->Cancel();
    if (thread_) thread_->wait();
  }
  void SetListening(const std::string& a) {
    std::lock_guard lock(mu_);
    addr_ = a;
  }
  // Waits for the hook; "" when fn returned first or nothing came in time.
  std::string WaitListening(int ms = 10000) {
    WaitUntil([this] {
      std::lock_guard lock(mu_);
      return !addr_.empty() || returned_;
    }, ms);
    std::lock_guard lock(mu_);
    return addr_;
  }
  quint16 Port() {
    const std::string a = WaitListening();
    const auto c = a.rfind(':');
    return c == std::string::npos ? 0 : static_cast<quint16>(std::stoi(a.substr(c + 1)));
  }
  bool WaitReturned(int ms = 10000) {
    return WaitUntil([this] { return returned_.load(); }, ms);
  }
  bool Ok() const { return ok_; }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  const ScopePtr& scope() const { return scope_; }

 private:
  ScopePtr scope_ = Scope::NewRoot();
  std::unique_ptr<QThread> thread_;
  std::mutex mu_;
  std::string addr_;
  std::string err_;
  std::atomic<bool> returned_{false};
  std::atomic<bool> ok_{false};
};

}  // namespace quibo::testsupport
