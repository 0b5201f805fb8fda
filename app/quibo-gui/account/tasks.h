#pragma once

// The account's background tasks: one thread each (sign-in blocks for up to five minutes, so
// the shared pool would starve), a root scope that ends them all, and the way back to the GUI
// thread. A task copies what it needs when it starts and reaches the window only through post.

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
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

  // GUI thread: the deployment saved as chosen on this server that the last load did not list.
  // Nothing is chosen meanwhile and config.json keeps it until the user picks another. Belongs
  // to the account generation goneGen (a switch or sign-out makes it stale).
  std::string goneID;
  int goneGen = -1;
  // GUI thread: the names of the deployments listed in this run, by id, so that one that is gone
  // can still be called by its name.
  std::map<std::string, std::string> depNames;

  // GUI thread: the organisation the shown deployments were listed for, and the one the
  // switcher names (unset when no switcher is shown). They must agree: the screen never shows
  // one organisation's deployments under another's name.
  std::string depsOrg;
  std::optional<std::string> labelOrg;
  // GUI thread: a switch was made at the cloud but neither finished nor undone, so which
  // organisation is active there is not known; no deployment is shown until a fresh sign-in
  // pair says (settleOrg).
  bool orgUnsure = false;
  std::string unsureFrom;  // the organisation active before that switch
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

// GUI thread: org is the organisation the stored tokens name now; when the shown deployments
// were listed for another one, they are taken off the screen and loaded again.
void followOrg(Ui& ui, const std::string& org);
// GUI thread: after an organisation switch that may or may not stand at the cloud, renews the
// sign-in to learn which organisation is active, then reloads the account for it. While the
// cloud cannot be reached the organisation stays unsure and no deployment is shown.
void settleOrg(Ui& ui);

}  // namespace quibo::gui
