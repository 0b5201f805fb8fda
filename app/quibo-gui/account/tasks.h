#pragma once

// The account's background tasks: one thread each (sign-in blocks for up to five minutes, so
// the shared pool would starve), a root scope that ends them all, and the way back to the GUI
// thread. A task copies what it needs when it starts and reaches the window only through post.

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cliconfig/tokens.h"
#include "quibo-gui/account/account.h"
#include "quibo-gui/shell/poster.h"
#include "quibo-gui/shell/renew.h"
#include "serverapi/client.h"

namespace quibo::gui {

struct AccountState : std::enable_shared_from_this<AccountState> {
  AccountOptions opts;
  ScopePtr root = Scope::NewRoot();

  // Runs fn on the GUI thread later, unless the window state is gone by then. Any thread.
  void post(std::function<void(Ui&)> fn);
  // Starts fn on a thread of its own.
  void run(std::function<void()> fn);
  // Cancels the root scope and waits for every task to return.
  void stopAll();

  // GUI thread: the anchor posts are delivered to (a child of the Ui).
  void attach(Ui& ui);

  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  guiPoster poster;

  // The generation of the probe whose loop is running; 0 when none runs. Any thread.
  std::atomic<int> probeRunning{0};
  // GUI thread: loads that failed because the server could not be reached, made again once a
  // probe reaches it.
  bool profileUnloaded = false;
  bool orgsUnloaded = false;
  bool deploymentsUnloaded = false;

  // GUI thread: what the sign-in card shows besides its phase.
  std::string signInNote;     // the last failure of a way in, until the next attempt
  std::string signInNoteDetail;  // the technical text behind it (tool tip)
  std::string signInAddress;  // the sign-in page, when no browser could open it
  ScopePtr signInScope;       // the newest browser sign-in; Cancel ends it
};

// A call context of d bounded by the account's root scope (and by scope when given).
serverapi::CallContext taskContext(const AccountState& st, std::chrono::milliseconds d,
                                   const ScopePtr& scope = nullptr);

// The browser opener for a sign-in task (GuardedOpener over the launcher).
std::function<Result<void>(const std::string&)> browserOpener(
    const std::shared_ptr<AccountState>& st);

// Starts fn on a thread of its own with the account values copied now (GUI thread).
void startTask(Ui& ui,
               std::function<void(const std::shared_ptr<AccountState>&, const TaskAccount&)> fn);
// The tokens filed under the task's server, or nothing when none are stored (or unreadable).
std::optional<cliconfig::Tokens> storedTokens(const TaskAccount& acct);

}  // namespace quibo::gui
