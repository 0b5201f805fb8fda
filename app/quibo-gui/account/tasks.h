#pragma once

// The account's background tasks: one thread each (sign-in blocks for up to five minutes, so
// the shared pool would starve), a root scope that ends them all, and the way back to the GUI
// thread. A task copies what it needs when it starts and reaches the window only through post.

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cliconfig/tokens.h"
#include "quibo-gui/account/account.h"
#include "quibo-gui/poster.h"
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

  // GUI thread: what the sign-in card shows besides its phase.
  std::string signInNote;     // the last failure of a way in, until the next attempt
  std::string signInAddress;  // the sign-in page, when no browser could open it
  ScopePtr signInScope;       // the newest browser sign-in; Cancel ends it
};

// The cloud client of a task: base URL without trailing "/", the token, 30 s per request.
serverapi::Client clientFor(const std::string& url, const std::string& access_token);
// A call context of d bounded by the account's root scope (and by scope when given).
serverapi::CallContext taskContext(const AccountState& st, std::chrono::milliseconds d,
                                   const ScopePtr& scope = nullptr);

// The browser opener for a sign-in task (GuardedOpener over the launcher).
std::function<Result<void>(const std::string&)> browserOpener(
    const std::shared_ptr<AccountState>& st);

// The values a loading task copies at its start.
struct TaskAccount {
  std::string name;  // the server's name in config.json
  std::string url;   // its URL
  int gen = 0;       // ui.accountGen
};
TaskAccount taskAccount(const Ui& ui);
// True when a result for acct may still be applied.
bool stillCurrent(const Ui& ui, const TaskAccount& acct);

// Starts fn on a thread of its own with the account values copied now (GUI thread).
void startTask(Ui& ui,
               std::function<void(const std::shared_ptr<AccountState>&, const TaskAccount&)> fn);
// The tokens filed under the task's server, or nothing when none are stored (or unreadable).
std::optional<cliconfig::Tokens> storedTokens(const TaskAccount& acct);

// True when t is set and has passed.
bool pastExpiry(const Time& t);
// Exchanges the refresh token of tokens for a new pair and stores it under name; true when new
// tokens were obtained and stored. Logs the outcome.
bool tryRefresh(const ScopePtr& scope, const std::string& name, const std::string& url,
                const cliconfig::Tokens& tokens);
// After the server turned down rejected_access: the access token to try once more, or nothing
// when the sign-in cannot be renewed. Refreshes only when the store still holds the rejected
// token (another task may have renewed it meanwhile); one refresh runs at a time.
std::optional<std::string> renewTokens(const ScopePtr& scope, const std::string& name,
                                       const std::string& url, const std::string& rejected_access);

// Runs call(client) with tokens' access token; on a 401 renews the sign-in once and runs call
// once more with the new token. *rejected is set when the server still turns the sign-in down
// (a second 401, or no renewal): the user has to sign in again.
template <class Call>
auto withSignIn(const ScopePtr& scope, const TaskAccount& acct, const cliconfig::Tokens& tokens,
                bool* rejected, Call&& call) -> decltype(call(std::declval<const serverapi::Client&>())) {
  auto r = call(clientFor(acct.url, tokens.AccessToken));
  if (r || serverapi::APIStatus(r.error()) != 401) return r;
  std::optional<std::string> fresh = renewTokens(scope, acct.name, acct.url, tokens.AccessToken);
  if (!fresh) {
    *rejected = true;
    return r;
  }
  r = call(clientFor(acct.url, *fresh));
  if (!r && serverapi::APIStatus(r.error()) == 401) *rejected = true;
  return r;
}

// GUI thread: the server turned down the account's sign-in; unless the account has changed
// since acct was taken, the user is asked to sign in again (as the probe does).
void signInAgain(Ui& ui, const TaskAccount& acct);

}  // namespace quibo::gui
