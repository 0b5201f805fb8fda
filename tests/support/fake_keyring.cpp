/*
 * Three closures made by Functions() act on one map of secrets, guarded by a single mutex. Each
 * holds the state through its own shared_ptr, so it still works once the FakeKeyring that made it
 * is gone. A call takes the lock, is recorded, waits if hanging is on, and only then looks at the
 * failure flags and the map. A flag changed while a call hangs therefore decides how that call
 * ends.
 */
#include "support/fake_keyring.h"

namespace quibo::testsupport {

struct FakeKeyring::State {
  mutable std::mutex mu;
  std::condition_variable released;
  std::map<std::string, std::string> entries;  // by user; the service is always ours
  std::vector<Call> calls;
  bool hang = false;
  std::uint64_t release_count = 0;
  bool size_limit = false;
  bool fail_deletes = false;
  bool fail_reads = false;
  bool fail_writes = false;

  // Records the call and, when hanging, waits for a release that came after it.
  void Enter(std::unique_lock<std::mutex>& lock, const char* op, const std::string& user) {
    // Recorded before the wait, so a test can see in Calls() that a call has arrived and is
    // hanging.
    calls.push_back(Call{op, user});
    if (!hang) return;
    // The wait is on the count, not on hang: a call that saw 0 leaves once the count is 1, even if
    // SetHang(true) ran again before it woke. SetHang(false) alone frees no waiting call.
    const std::uint64_t seen = release_count;
    // The wait gives up the mutex, so the setters, Calls() and Release() can run meanwhile.
    released.wait(lock, [&] { return release_count != seen; });
  }
};

FakeKeyring::FakeKeyring() : state_(std::make_shared<State>()) {}

cliconfig::Keyring FakeKeyring::Functions() {
  std::shared_ptr<State> s = state_;
  cliconfig::Keyring k;
  k.get = [s](const std::string&, const std::string& user) -> Result<std::string> {
    std::unique_lock<std::mutex> lock(s->mu);
    s->Enter(lock, "get", user);
    if (s->fail_reads) return Error::New("fake keyring: read refused");
    auto it = s->entries.find(user);
    if (it == s->entries.end()) return cliconfig::ErrNotFound;
    return it->second;
  };
  k.set = [s](const std::string&, const std::string& user,
              const std::string& secret) -> Result<void> {
    std::unique_lock<std::mutex> lock(s->mu);
    s->Enter(lock, "set", user);
    if (s->fail_writes) return Error::New("fake keyring: write refused");
    // A secret of 2560 bytes is stored and one of 2561 is refused, leaving an earlier entry for
    // the user as it was.
    if (s->size_limit && secret.size() > 2560) {
      return Error::New("fake keyring: secret of " + std::to_string(secret.size()) +
                        " bytes exceeds 2560");
    }
    s->entries[user] = secret;
    return {};
  };
  k.del = [s](const std::string&, const std::string& user) -> Result<void> {
    std::unique_lock<std::mutex> lock(s->mu);
    s->Enter(lock, "delete", user);
    if (s->fail_deletes) return Error::New("fake keyring: delete refused");
    if (s->entries.erase(user) == 0) return cliconfig::ErrNotFound;
    return {};
  };
  return k;
}

void FakeKeyring::SetHang(bool hang) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hang = hang;
}

void FakeKeyring::Release() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hang = false;
  ++state_->release_count;
  state_->released.notify_all();
}

#define QUIBO_FAKE_FLAG(setter, field)              \
  void FakeKeyring::setter(bool on) {               \
    std::lock_guard<std::mutex> lock(state_->mu);   \
    state_->field = on;                             \
  }
QUIBO_FAKE_FLAG(SetSizeLimit, size_limit)
QUIBO_FAKE_FLAG(SetFailDeletes, fail_deletes)
QUIBO_FAKE_FLAG(SetFailReads, fail_reads)
QUIBO_FAKE_FLAG(SetFailWrites, fail_writes)
#undef QUIBO_FAKE_FLAG

void FakeKeyring::Put(const std::string& user, const std::string& secret) {
  // Goes straight to the map: the write is not recorded, does not hang and ignores the failure
  // flags and the size limit.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->entries[user] = secret;
}

bool FakeKeyring::Has(const std::string& user) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->entries.count(user) != 0;
}

std::string FakeKeyring::Value(const std::string& user) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->entries.find(user);
  // An absent user and a stored empty secret look the same here; Has() tells them apart.
  return it == state_->entries.end() ? std::string() : it->second;
}

std::map<std::string, std::string> FakeKeyring::Entries() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->entries;
}

std::vector<FakeKeyring::Call> FakeKeyring::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

void FakeKeyring::ClearCalls() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->calls.clear();
}

}  // namespace quibo::testsupport
