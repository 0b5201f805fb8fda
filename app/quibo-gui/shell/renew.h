#pragma once

// The signed-in session's calls to the active server, for every screen area: a call whose access
// token the server turns down (401) renews the stored sign-in once and is made once more; when
// that does not help, the user is asked to sign in again.
//
// The account area provides taskAccount, noteUnreachable and signInAgain (account/tasks.cpp and
// account/probe.cpp): they read its state and start its server probe. The rest is defined here.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/scope.h"
#include "cliconfig/tokens.h"
#include "serverapi/client.h"
#include "serverapi/errors.h"

namespace quibo::gui {

class Ui;
struct AccountState;

// The cloud client of a task: base URL without trailing "/", the token, 30 s per request.
serverapi::Client clientFor(const std::string& url, const std::string& access_token);

// The values a background call copies at its start (GUI thread).
struct TaskAccount {
  std::string name;  // the server's name in config.json
  std::string url;   // its URL
  int gen = 0;       // ui.accountGen
  std::weak_ptr<AccountState> state;  // where a task's news for the window goes
  int timeDivisor = 1;  // tests: the calls' fixed limits are divided by this (AccountOptions)
};
TaskAccount taskAccount(const Ui& ui);
// True when a result for acct may still be applied.
bool stillCurrent(const Ui& ui, const TaskAccount& acct);

// One of the fixed limits of acct's calls, divided for tests.
std::chrono::milliseconds limitFor(const TaskAccount& acct, std::chrono::milliseconds d);

// True when t is set and has passed.
bool pastExpiry(const Time& t);

// Stores the pair under the server's name.
Result<void> persistTokens(const std::string& server_name, const serverapi::TokenPair& pair);

// How a renewal of the stored sign-in ended.
enum class Renewal {
  renewed,      // new tokens are stored
  rejected,     // the server turned the refresh token down (400/401), or there is none to send
  unreachable,  // network failure, time-out or another status: the sign-in stands, try later
};
struct RenewOutcome {
  Renewal kind = Renewal::rejected;
  Error error;  // why, when not renewed
};
// How long a renewal waits for the server's answer: as long as the client waits for any. A
// slow server spends the refresh token even when its answer comes late, so an answer cut
// short would leave a spent token in the store.
inline constexpr std::chrono::milliseconds kRefreshLimit = serverapi::kRequestTimeout;
// Exchanges the refresh token of tokens for a new pair and stores it under name, waiting at most
// limit for the answer. Logs the outcome. A refresh token the server turns down is removed from
// the store with its pair, so it is never sent again.
RenewOutcome refreshTokens(const ScopePtr& scope, const std::string& name, const std::string& url,
                           const cliconfig::Tokens& tokens,
                           std::chrono::milliseconds limit = kRefreshLimit);
// refreshTokens, true when renewed.
bool tryRefresh(const ScopePtr& scope, const std::string& name, const std::string& url,
                const cliconfig::Tokens& tokens);

struct Renewed {
  std::optional<std::string> access;  // the access token to try once more
  bool unreachable = false;           // not renewed because the server could not be asked
  Error error;                        // why not, when access is unset
};
// After the server turned down rejected_access. One renewal runs at a time: a call that met the
// same 401 while another renewal ran takes that renewal's result (its tokens, or its failure to
// reach the server) and sends nothing itself.
Renewed renewSignIn(const ScopePtr& scope, const TaskAccount& acct,
                    const std::string& rejected_access);
// renewSignIn's access token only.
std::optional<std::string> renewTokens(const ScopePtr& scope, const TaskAccount& acct,
                                       const std::string& rejected_access);

// Any thread: a signed-in call of acct could not reach its server (network failure or
// time-out, also of a renewal). Starts a server probe on the GUI thread unless one runs, so the
// bar says so at once and what failed is loaded again once the server answers.
void noteUnreachable(const TaskAccount& acct);
// Whether err is a failure to reach the server rather than its answer.
bool unreachableError(const Error& err);

// How a call of withSignIn ended besides its result.
struct SignInOutcome {
  // The server still turns the sign-in down (a second 401, or a refresh token turned down): the
  // user has to sign in again (signInAgain).
  bool rejected = false;
  // The access token was turned down and renewing it could not reach the server (or took the
  // failure of a renewal that ran meanwhile): the sign-in stands, a later try may renew it.
  bool renewalUnreachable = false;
};

// Runs call(client) with the access token; on a 401 renews the sign-in once and runs call once
// more with the new token. A renewal that could not reach the server returns its error and keeps
// the sign-in. Every failure to reach the server starts a probe (noteUnreachable).
template <class Call>
auto withSignIn(const ScopePtr& scope, const TaskAccount& acct, const std::string& access,
                SignInOutcome* how, Call&& call) -> decltype(call(std::declval<const serverapi::Client&>())) {
  auto r = call(clientFor(acct.url, access));
  if (!r && unreachableError(r.error()) && !scope->Cancelled()) noteUnreachable(acct);
  if (r || serverapi::APIStatus(r.error()) != 401) return r;
  Renewed fresh = renewSignIn(scope, acct, access);
  if (!fresh.access) {
    if (fresh.unreachable) {
      if (!scope->Cancelled()) noteUnreachable(acct);
      how->renewalUnreachable = true;
      return fresh.error;
    }
    how->rejected = true;
    return r;
  }
  r = call(clientFor(acct.url, *fresh.access));
  if (!r && unreachableError(r.error()) && !scope->Cancelled()) noteUnreachable(acct);
  if (!r && serverapi::APIStatus(r.error()) == 401) how->rejected = true;
  return r;
}
// The same; *rejected is SignInOutcome::rejected.
template <class Call>
auto withSignIn(const ScopePtr& scope, const TaskAccount& acct, const std::string& access,
                bool* rejected, Call&& call) -> decltype(call(std::declval<const serverapi::Client&>())) {
  SignInOutcome how;
  auto r = withSignIn(scope, acct, access, &how, std::forward<Call>(call));
  if (how.rejected) *rejected = true;
  return r;
}
template <class Call>
auto withSignIn(const ScopePtr& scope, const TaskAccount& acct, const cliconfig::Tokens& tokens,
                bool* rejected, Call&& call) -> decltype(call(std::declval<const serverapi::Client&>())) {
  return withSignIn(scope, acct, tokens.AccessToken, rejected, std::forward<Call>(call));
}

// GUI thread: the server turned down the account's sign-in; unless the account has changed
// since acct was taken, the user is asked to sign in again (as the probe does).
void signInAgain(Ui& ui, const TaskAccount& acct);

}  // namespace quibo::gui
