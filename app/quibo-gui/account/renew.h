#pragma once

// The signed-in session's calls to the active server, for every screen area: a call whose access
// token the server turns down (401) renews the stored sign-in once and is made once more; when
// that does not help, the user is asked to sign in again.

#include <optional>
#include <string>
#include <utility>

#include "base/scope.h"
#include "cliconfig/tokens.h"
#include "serverapi/client.h"
#include "serverapi/errors.h"

namespace quibo::gui {

class Ui;

// The cloud client of a task: base URL without trailing "/", the token, 30 s per request.
serverapi::Client clientFor(const std::string& url, const std::string& access_token);

// The values a background call copies at its start (GUI thread).
struct TaskAccount {
  std::string name;  // the server's name in config.json
  std::string url;   // its URL
  int gen = 0;       // ui.accountGen
};
TaskAccount taskAccount(const Ui& ui);
// True when a result for acct may still be applied.
bool stillCurrent(const Ui& ui, const TaskAccount& acct);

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

// Runs call(client) with the access token; on a 401 renews the sign-in once and runs call once
// more with the new token. *rejected is set when the server still turns the sign-in down (a
// second 401, or no renewal): the user has to sign in again (signInAgain).
template <class Call>
auto withSignIn(const ScopePtr& scope, const TaskAccount& acct, const std::string& access,
                bool* rejected, Call&& call) -> decltype(call(std::declval<const serverapi::Client&>())) {
  auto r = call(clientFor(acct.url, access));
  if (r || serverapi::APIStatus(r.error()) != 401) return r;
  std::optional<std::string> fresh = renewTokens(scope, acct.name, acct.url, access);
  if (!fresh) {
    *rejected = true;
    return r;
  }
  r = call(clientFor(acct.url, *fresh));
  if (!r && serverapi::APIStatus(r.error()) == 401) *rejected = true;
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
