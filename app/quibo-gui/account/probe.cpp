// The server probe: is the active server there, and does it take the stored sign-in? It backs
// off while the server cannot be reached, refreshes the tokens once on a 401 and otherwise
// asks for a new sign-in. While signed in it asks again now and then, so that the bar follows a
// server that goes away while nobody does anything. A newer probe (or a switch, or sign-out)
// cancels the older one.
#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/shell/last_error.h"
#include "quibo-gui/shell/logline.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
// As long as the client waits for any answer: a slow server that answers is there.
constexpr auto kProbeTimeout = serverapi::kRequestTimeout;
constexpr auto kFirstDelay = 1s;
constexpr auto kMaxDelay = 30s;
// Between a success and the next check.
constexpr std::chrono::milliseconds kProbePeriod = 30s;

enum class ProbeStart {
  fresh,         // the bar says "Connecting…" until the first answer
  afterFailure,  // a call could not reach the server: the bar says disconnected at once
  periodic,      // the bar keeps what the last check found until this one has an answer
};


void checkAgainLater(Ui& ui, int gen);

void probeLoop(const std::shared_ptr<AccountState>& st, const ScopePtr& scope, int gen,
               const TaskAccount& acct, ProbeStart how) {
  bool refreshed = false;
  std::chrono::milliseconds delay = kFirstDelay;
  // Once the bar shows what the server did, it keeps that until the server's next answer.
  bool shown = how != ProbeStart::fresh;
  const auto unreachable = [&]() -> bool {
    shown = true;
    st->post([gen](Ui& ui) { setConnState(ui, gen, connDisconnected, 0ms); });
    const bool paused =
        st->opts.sleeper ? st->opts.sleeper(scope, delay) : PauseUnlessCancelled(scope, delay);
    if (!paused) return false;
    delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxDelay);
    return true;
  };
  for (;;) {
    Result<cliconfig::Tokens> tokens = cliconfig::LoadTokensFor(acct.name);
    if (!tokens || tokens->AccessToken.empty() || scope->Cancelled()) return;
    if (!shown) st->post([gen](Ui& ui) { setConnState(ui, gen, connConnecting, 0ms); });
    const auto start = std::chrono::steady_clock::now();
    Result<serverapi::MeResponse> me =
        clientFor(acct.url, tokens->AccessToken)
            .Me(taskContext(*st, limitFor(acct, kProbeTimeout), scope->NewChild()));
    // Rounded up: a measured request always shows a time, even under a millisecond.
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (scope->Cancelled()) return;
    switch (classifyProbe(me)) {
      case probeOK:
        st->post([gen, took](Ui& ui) {
          setConnState(ui, gen, connConnected, took);
          checkAgainLater(ui, gen);
        });
        return;
      case probeReauth: {
        if (refreshed) {
          st->post([gen](Ui& ui) { surfaceReauth(ui, gen); });
          return;
        }
        const Renewed fresh = renewSignIn(scope, acct, tokens->AccessToken);
        if (scope->Cancelled()) return;
        if (fresh.access) {
          refreshed = true;
          continue;
        }
        // A renewal that could not reach the server keeps the sign-in: tried again after the
        // back-off, like the profile call.
        if (fresh.unreachable) {
          if (!unreachable()) return;
          break;
        }
        st->post([gen](Ui& ui) { surfaceReauth(ui, gen); });
        return;
      }
      case probeUnreachable:
        if (!unreachable()) return;
        break;
    }
  }
}

void startProbe(Ui& ui, ProbeStart how) {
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
  st->probeRunning.store(gen);
  if (how == ProbeStart::afterFailure) setConnState(ui, gen, connDisconnected, 0ms);
  st->run([st, scope, gen, acct, how] {
    probeLoop(st, scope, gen, acct, how);
    int running = gen;
    st->probeRunning.compare_exchange_strong(running, 0);
  });
}

// After a success of probe gen: the next check, one period later, unless a newer probe, a
// sign-out or a switch came first.
void checkAgainLater(Ui& ui, int gen) {
  {
    std::lock_guard lock(ui.probeMu);
    if (gen != ui.probeGen) return;
  }
  if (!ui.signedIn || !ui.account) return;
  const int divisor = std::max(1, ui.account->opts.timeDivisor);
  Ui* u = &ui;
  QTimer::singleShot(kProbePeriod / divisor, &ui, [u, gen] {
    {
      std::lock_guard lock(u->probeMu);
      if (gen != u->probeGen) return;
    }
    if (u->signedIn && u->account) startProbe(*u, ProbeStart::periodic);
  });
}

}  // namespace

probeOutcome classifyProbe(const Result<serverapi::MeResponse>& r) {
  if (r) return probeOK;
  if (serverapi::APIStatus(r.error()) == 401) return probeReauth;
  return probeUnreachable;
}

void probeActiveServer(Ui& ui) { startProbe(ui, ProbeStart::fresh); }

void probeAfterFailure(Ui& ui) { startProbe(ui, ProbeStart::afterFailure); }

void noteUnreachable(const TaskAccount& acct) {
  std::shared_ptr<AccountState> st = acct.state.lock();
  if (!st) return;
  st->post([acct](Ui& ui) {
    if (!stillCurrent(ui, acct) || !ui.signedIn || !ui.account) return;
    int gen = 0;
    {
      std::lock_guard lock(ui.probeMu);
      gen = ui.probeGen;
    }
    // One probe at a time: a running one already retries and tells the bar.
    if (ui.account->probeRunning.load() == gen) {
      if (ui.connState != connDisconnected) setConnState(ui, gen, connDisconnected, 0ms);
      return;
    }
    probeAfterFailure(ui);
  });
}

namespace {

// What a probe's success brings back: after the bar said disconnected, the whole account (it
// may have changed at the server meanwhile), else the loads that could not reach the server;
// and the card's failure line that the outage explained.
void reloadAfterOutage(Ui& ui, bool wasDown) {
  std::shared_ptr<AccountState> st = ui.account;
  if (!st || !ui.signedIn) return;
  if (wasDown) {
    st->profileUnloaded = st->orgsUnloaded = st->deploymentsUnloaded = true;
  }
  if (st->profileUnloaded) {
    st->profileUnloaded = false;
    fetchProfile(ui);
  }
  if (st->orgsUnloaded) {
    st->orgsUnloaded = false;
    fetchOrgs(ui);
  }
  if (st->deploymentsUnloaded) {
    st->deploymentsUnloaded = false;
    fetchDeployments(ui);
  }
  clearUnreachableError(ui);
}

}  // namespace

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
  const connStatus before = ui.connState;
  const bool wasDown = before == connDisconnected;
  ui.connState = static_cast<connStatus>(state);
  ui.connRTT = rtt;
  if (before == connConnected && state == connConnected) {
    refreshServerStatus(ui);  // a periodic check: only the time changes
  } else {
    refreshServerBar(ui);
  }
  if (state == connConnected) reloadAfterOutage(ui, wasDown);
  // The idle path strip shows the same news about the cloud.
  if (ui.hooks.refreshPathStrip) ui.hooks.refreshPathStrip(ui);
}

namespace {

void reauthRequired(Ui& ui) {
  if (!ui.signedIn) return;
  const std::string line = "[auth] active-server token rejected (401) \u2014 re-authentication required";
  clilog::Log(line);
  // Said on the sign-in card too, which would otherwise come back without a word: plainly, the
  // log line behind it.
  if (ui.account) {
    ui.account->signInNote = "The cloud turned the sign-in down; sign in again";
    ui.account->signInNoteDetail = line;
  }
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
