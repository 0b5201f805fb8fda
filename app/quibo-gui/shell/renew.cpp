// Renewing the stored sign-in: the refresh-token exchange, and the one retry of a call whose
// access token the server turned down.
#include "quibo-gui/shell/renew.h"

#include <QDateTime>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/shell/logline.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// One refresh at a time for the whole program: the probe and the three loads all meet a 401 at
// once after a night's sleep, and a refresh token spent twice would sign the user out.
std::mutex& refreshMu() {
  static std::mutex mu;
  return mu;
}

// The last renewal that could not reach the server, under refreshMu: a call that waited for it
// with the same rejected token takes its failure instead of sending the refresh token again.
struct LastUnreachable {
  std::string name, rejected;
  Error error;
  std::uint64_t at = 0;  // seq of that renewal; 0: none
};
LastUnreachable& lastUnreachable() {
  static LastUnreachable l;
  return l;
}
std::atomic<std::uint64_t> renewalsDone{0};

}  // namespace

serverapi::Client clientFor(const std::string& url, const std::string& access_token) {
  return serverapi::New(url, access_token);
}

bool stillCurrent(const Ui& ui, const TaskAccount& acct) { return ui.accountGen == acct.gen; }

std::chrono::milliseconds limitFor(const TaskAccount& acct, std::chrono::milliseconds d) {
  return acct.timeDivisor > 1 ? d / acct.timeDivisor : d;
}

Result<void> persistTokens(const std::string& server_name, const serverapi::TokenPair& pair) {
  cliconfig::Tokens t;
  t.AccessToken = pair.AccessToken;
  t.RefreshToken = pair.RefreshToken;
  t.AccessExpiresAt = Time::FromUnix(pair.AccessTokenExpiresAt);
  t.RefreshExpiresAt = Time::FromUnix(pair.RefreshTokenExpiresAt);
  t.UserID = pair.UserID;
  t.UserEmail = pair.Email;
  return cliconfig::SaveTokensFor(server_name, t);
}

bool pastExpiry(const Time& t) {
  if (t.UTC() == cliconfig::Tokens::ZeroTime()) return false;
  const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
  return t.unix_seconds * 1000 + t.nanos / 1'000'000 < now_ms;
}

bool unreachableError(const Error& err) {
  if (serverapi::IsNetworkError(err)) return true;
  // A status without an answer the server meant (overloaded, a gateway between): try later.
  const std::optional<int> code = serverapi::APIStatus(err);
  return code && (*code >= 500 || *code == 429 || *code == 408);
}

RenewOutcome refreshTokens(const ScopePtr& scope, const std::string& name, const std::string& url,
                           const cliconfig::Tokens& tokens, std::chrono::milliseconds limit) {
  if (tokens.RefreshToken.empty()) return {Renewal::rejected, Error::New("no refresh token")};
  if (pastExpiry(tokens.RefreshExpiresAt)) {
    return {Renewal::rejected, Error::New("refresh token expired")};
  }
  Result<serverapi::TokenPair> pair = clientFor(url, "").TokenRefresh(
      serverapi::CallContext::WithTimeout(limit, scope->NewChild()), tokens.RefreshToken);
  if (pair && !pair->AccessToken.empty()) {
    if (Result<void> saved = persistTokens(name, *pair); !saved) {
      clilog::Logf("[auth] persisting refreshed tokens failed: %v", saved.error());
      return {Renewal::rejected, saved.error()};
    }
    clilog::Logf("[auth] refreshed expired access token for %s", hostOnly(url));
    return {Renewal::renewed, {}};
  }
  const std::string why = pair ? std::string() : pair.error().Message();
  clilog::Logf("[auth] token refresh failed for %s: %s", hostOnly(url), why);
  if (!pair && !scope->Cancelled() && unreachableError(pair.error())) {
    return {Renewal::unreachable, pair.error()};
  }
  if (!pair) {
    const std::optional<int> code = serverapi::APIStatus(pair.error());
    if (code && (*code == 400 || *code == 401)) {
      // Dead: the pair is removed so that no later call or start sends it again.
      if (Result<void> cleared = cliconfig::SaveTokensFor(name, cliconfig::Tokens{}); !cleared) {
        clilog::Logf("[auth] removing the rejected sign-in failed: %v", cleared.error());
      }
    }
    return {Renewal::rejected, pair.error()};
  }
  return {Renewal::rejected, Error::New("empty token answer")};
}

bool tryRefresh(const ScopePtr& scope, const std::string& name, const std::string& url,
                const cliconfig::Tokens& tokens) {
  return refreshTokens(scope, name, url, tokens).kind == Renewal::renewed;
}

Renewed renewSignIn(const ScopePtr& scope, const TaskAccount& acct,
                    const std::string& rejected_access) {
  const std::string& name = acct.name;
  const std::uint64_t before = renewalsDone.load();
  std::lock_guard lock(refreshMu());
  Renewed out;
  Result<cliconfig::Tokens> now = cliconfig::LoadTokensFor(name);
  if (!now || now->AccessToken.empty()) {
    out.error = Error::New("signed out");
    return out;
  }
  // Another task renewed them while this one waited: use theirs.
  if (now->AccessToken != rejected_access) {
    out.access = now->AccessToken;
    return out;
  }
  // Another task tried while this one waited and could not reach the server: so can't this one.
  LastUnreachable& last = lastUnreachable();
  if (last.at > before && last.name == name && last.rejected == rejected_access) {
    out.unreachable = true;
    out.error = last.error;
    return out;
  }
  if (scope->Cancelled()) {
    out.error = Error::New("cancelled");
    return out;
  }
  const RenewOutcome r = refreshTokens(scope, name, acct.url, *now, limitFor(acct, kRefreshLimit));
  const std::uint64_t seq = renewalsDone.fetch_add(1) + 1;
  if (r.kind == Renewal::unreachable) {
    last = {name, rejected_access, r.error, seq};
    out.unreachable = true;
    out.error = r.error;
    return out;
  }
  if (r.kind == Renewal::rejected) {
    out.error = r.error;
    return out;
  }
  Result<cliconfig::Tokens> fresh = cliconfig::LoadTokensFor(name);
  if (!fresh || fresh->AccessToken.empty()) {
    out.error = Error::New("renewed tokens unreadable");
    return out;
  }
  out.access = fresh->AccessToken;
  return out;
}

std::optional<std::string> renewTokens(const ScopePtr& scope, const TaskAccount& acct,
                                       const std::string& rejected_access) {
  return renewSignIn(scope, acct, rejected_access).access;
}

}  // namespace quibo::gui
