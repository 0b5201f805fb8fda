// Renewing the stored sign-in: the refresh-token exchange, and the one retry of a call whose
// access token the server turned down.
#include <QDateTime>
#include <chrono>
#include <mutex>

#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/logline.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
constexpr auto kRefreshTimeout = 8s;

// One refresh at a time for the whole program: the probe and the three loads all meet a 401 at
// once after a night's sleep, and a refresh token spent twice would sign the user out.
std::mutex& refreshMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

bool pastExpiry(const Time& t) {
  if (t.UTC() == cliconfig::Tokens::ZeroTime()) return false;
  const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
  return t.unix_seconds * 1000 + t.nanos / 1'000'000 < now_ms;
}

bool tryRefresh(const ScopePtr& scope, const std::string& name, const std::string& url,
                const cliconfig::Tokens& tokens) {
  if (tokens.RefreshToken.empty()) return false;
  if (pastExpiry(tokens.RefreshExpiresAt)) return false;
  Result<serverapi::TokenPair> pair = clientFor(url, "").TokenRefresh(
      serverapi::CallContext::WithTimeout(kRefreshTimeout, scope->NewChild()), tokens.RefreshToken);
  if (pair && !pair->AccessToken.empty()) {
    if (Result<void> saved = persistTokens(name, *pair); !saved) {
      clilog::Logf("[auth] persisting refreshed tokens failed: %v", saved.error());
      return false;
    }
    clilog::Logf("[auth] refreshed expired access token for %s", hostOnly(url));
    return true;
  }
  const std::string why = pair ? std::string() : pair.error().Message();
  clilog::Logf("[auth] token refresh failed for %s: %s", hostOnly(url), why);
  return false;
}

std::optional<std::string> renewTokens(const ScopePtr& scope, const std::string& name,
                                       const std::string& url, const std::string& rejected_access) {
  std::lock_guard lock(refreshMu());
  Result<cliconfig::Tokens> now = cliconfig::LoadTokensFor(name);
  if (!now || now->AccessToken.empty()) return std::nullopt;
  // Another task renewed them while this one waited: use theirs.
  if (now->AccessToken != rejected_access) return now->AccessToken;
  if (scope->Cancelled() || !tryRefresh(scope, name, url, *now)) return std::nullopt;
  Result<cliconfig::Tokens> fresh = cliconfig::LoadTokensFor(name);
  if (!fresh || fresh->AccessToken.empty()) return std::nullopt;
  return fresh->AccessToken;
}

}  // namespace quibo::gui
