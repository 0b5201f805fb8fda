/*
 * Sends credential-store calls through a replaceable set of functions and puts a time limit on
 * calls that may hang. The set is built on first use and guarded by one mutex; a call copies it
 * out before using it, so the lock is not held while a backend works. The limit is a separate
 * layer: keyringGet and its siblings block for as long as the backend does unless the caller wraps
 * them in WithKeyringTimeout.
 */
#include "cliconfig/keyring.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "clilog/format.h"

namespace quibo::cliconfig {
namespace {

std::mutex& SeamMu() {
  static std::mutex mu;
  return mu;
}

// Hands out a reference to shared state, so the caller must hold SeamMu().
Keyring& Current() {
  static Keyring k = SystemKeyring();
  return k;
}

Keyring Snapshot() {
  std::lock_guard<std::mutex> lock(SeamMu());
  return Current();
}

std::atomic<std::int64_t> g_timeout_ms{kKeyringSetTimeout.count()};

// What a call and its waiter share. The waiter may give up and return; the call still finishes
// into this, and whichever of the two lets go last frees it.
template <typename T>
struct Pending {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<T>> result;
};

template <typename T>
Result<T> RunLimited(std::function<Result<T>()> call) {
  auto pending = std::make_shared<Pending<T>>();
  std::thread([pending, call = std::move(call)] {
    // Runs before the lock is taken: wait_for has to take the mutex again to return, so a call
    // made under it would defeat the limit.
    Result<T> r = call();
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->result.emplace(std::move(r));
    pending->done.notify_one();
  }).detach();

  const std::chrono::milliseconds limit = KeyringTimeout();
  std::unique_lock<std::mutex> lock(pending->mu);
  // The predicate also covers a result stored before the wait began, whose notification nobody
  // heard.
  if (!pending->done.wait_for(lock, limit, [&] { return pending->result.has_value(); })) {
    return Error::New(clilog::Format("timed out after %v (backend unresponsive)", limit),
                      &ErrKeyringTimeout);
  }
  return std::move(*pending->result);
}

}  // namespace

Keyring SetKeyring(Keyring k) {
  std::lock_guard<std::mutex> lock(SeamMu());
  Keyring old = Current();
  Current() = std::move(k);
  return old;
}

Result<std::string> keyringGet(const std::string& service, const std::string& user) {
  return Snapshot().get(service, user);
}

Result<void> keyringSet(const std::string& service, const std::string& user,
                        const std::string& secret) {
  return Snapshot().set(service, user, secret);
}

Result<void> keyringDelete(const std::string& service, const std::string& user) {
  return Snapshot().del(service, user);
}

std::chrono::milliseconds SetKeyringTimeoutForTesting(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_timeout_ms.exchange(limit.count()));
}

std::chrono::milliseconds KeyringTimeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

Result<std::string> WithKeyringTimeout(std::function<Result<std::string>()> call) {
  return RunLimited<std::string>(std::move(call));
}

Result<void> WithKeyringTimeout(std::function<Result<void>()> call) {
  return RunLimited<void>(std::move(call));
}

}  // namespace quibo::cliconfig
