// The server probe: is the active server there, and does it take the stored sign-in? It backs
// off while the server cannot be reached, refreshes the tokens once on a 401 and otherwise
// asks for a new sign-in. A newer probe (or a switch, or sign-out) cancels the older one.
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/logline.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
constexpr auto kProbeTimeout = 8s;
constexpr auto kFirstDelay = 1s;
constexpr auto kMaxDelay = 30s;

bool realSleep(const ScopePtr& scope, std::chrono::milliseconds d) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto wake = std::make_shared<Wake>();
  const Scope::HookID id = scope->OnCancelAnyThread([wake] {
    std::lock_guard lock(wake->mu);
    wake->cv.notify_all();
  });
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait_for(lock, d, [&] { return scope->Cancelled(); });
  }
  if (id != 0) scope->RemoveHook(id);
  return !scope->Cancelled();
}

void probeLoop(const std::shared_ptr<AccountState>& st, const ScopePtr& scope, int gen,
               const TaskAccount& acct) {
  bool refreshed = false;
  std::chrono::milliseconds delay = kFirstDelay;
  for (;;) {
    Result<cliconfig::Tokens> tokens = cliconfig::LoadTokensFor(acct.name);
    if (!tokens || tokens->AccessToken.empty() || scope->Cancelled()) return;
    st->post([gen](Ui& ui) { setConnState(ui, gen, connConnecting, 0ms); });
    const auto start = std::chrono::steady_clock::now();
    Result<serverapi::MeResponse> me =
        clientFor(acct.url, tokens->AccessToken).Me(taskContext(*st, kProbeTimeout, scope->NewChild()));
    // Rounded up: a measured request always shows a time, even under a millisecond.
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (scope->Cancelled()) return;
    switch (classifyProbe(me)) {
      case probeOK:
        st->post([gen, took](Ui& ui) { setConnState(ui, gen, connConnected, took); });
        return;
      case probeReauth:
        if (!refreshed && renewTokens(scope, acct.name, acct.url, tokens->AccessToken)) {
          refreshed = true;
          continue;
        }
        st->post([gen](Ui& ui) { surfaceReauth(ui, gen); });
        return;
      case probeUnreachable:
        st->post([gen](Ui& ui) { setConnState(ui, gen, connDisconnected, 0ms); });
        if (!(st->opts.sleeper ? st->opts.sleeper(scope, delay) : realSleep(scope, delay))) return;
        delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxDelay);
        break;
    }
  }
}

}  // namespace

probeOutcome classifyProbe(const Result<serverapi::MeResponse>& r) {
  if (r) return probeOK;
  if (serverapi::APIStatus(r.error()) == 401) return probeReauth;
  return probeUnreachable;
}

void probeActiveServer(Ui& ui) {
  std::shared_ptr<AccountState> st = ui.account;
  if (!st) return;
  ScopePtr scope = st->root->NewChild();
  int gen = 0;
  {
    std::lock_guard lock(ui.probeMu);
    if (ui.probeCancel) ui.probeCancel->Cancel();
    ui.probeCancel = scope;
    gen = ++ui.probeGen;
  }
  const TaskAccount acct = taskAccount(ui);
  st->run([st, scope, gen, acct] { probeLoop(st, scope, gen, acct); });
}

void cancelProbe(Ui& ui) {
  std::lock_guard lock(ui.probeMu);
  if (ui.probeCancel) ui.probeCancel->Cancel();
  ui.probeCancel = nullptr;
  ++ui.probeGen;
}

void setConnState(Ui& ui, int gen, int state, std::chrono::milliseconds rtt) {
  {
    std::lock_guard lock(ui.probeMu);
    if (gen != ui.probeGen) return;
  }
  ui.connState = static_cast<connStatus>(state);
  ui.connRTT = rtt;
  refreshServerBar(ui);
  // The idle path strip shows the same news about the cloud.
  refreshPathStrip(ui);
}

namespace {

void reauthRequired(Ui& ui) {
  if (!ui.signedIn) return;
  const std::string line = "[auth] active-server token rejected (401) \u2014 re-authentication required";
  clilog::Log(line);
  // Said on the sign-in card too, which would otherwise come back without a word.
  if (ui.account) ui.account->signInNote = line;
  ui.signedIn = false;
  if (ui.relayCancel) {
    // The running relay keeps its shell (and its Stop button) until its session ends.
    refreshServerBar(ui);
    refreshAccountBlock(ui);
    return;
  }
  ui.setRelayState("signedout");
  ui.signInPhase.clear();
  ui.render();
}

}  // namespace

void surfaceReauth(Ui& ui, int gen) {
  {
    std::lock_guard lock(ui.probeMu);
    if (gen != ui.probeGen) return;
  }
  reauthRequired(ui);
}

void signInAgain(Ui& ui, const TaskAccount& acct) {
  if (!stillCurrent(ui, acct)) return;
  cancelProbe(ui);
  reauthRequired(ui);
}

}  // namespace quibo::gui
