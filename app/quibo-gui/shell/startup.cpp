/*
 * Turns stored credentials, the configuration and the preview word into the window state the shell
 * starts from, and ends the process in an orderly way. The sign-in check is a pure function of the
 * tokens and a given time, while the preview writes sample values straight into Ui. The signed-in
 * tasks read that state, so they must come after it is set. The first-paint timer ends through the
 * same exit path as other callers of endProcess.
 */
#include "quibo-gui/shell/startup.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cliconfig/context.h"
#include "clilog/format.h"
#include "quibo-gui/shell/buildinfo.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/runlog.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

const char* const kDumpRows[] = {"tabBar",      "roleStrip",   "deploymentSelect", "statusPanel",
                                 "pathStrip",   "relayConfig", "serverBar",        "accountBlock"};

serverapi::Deployment sampleDeployment(const char* id, const char* name) {
  serverapi::Deployment d;
  d.ID = id;
  d.Name = name;
  d.Status = "provisioned";
  return d;
}

// About when the process started: static initialisation runs before main().
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Watches one window and ends the process after its first paint. The event is passed on rather
// than consumed, so the window still draws; the exit is queued and runs once control is back in
// the event loop.
class FirstPaintExit : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    // seen_ keeps a second paint, arriving before the queued call runs, from queuing another exit.
    if (e->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      // Let this paint finish, then end before anything else runs.
      QMetaObject::invokeMethod(
          this,
          [] {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - kProcessStart)
                                .count();
            std::fprintf(stderr, "first paint %lld us after start\n", static_cast<long long>(us));
            endProcess(0);
          },
          Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  bool seen_ = false;
};

}  // namespace

SignedInState signedInStateFrom(const Result<cliconfig::Tokens>& tokens, const Time& now) {
  // A refresh token alone is not enough: with an empty access token the result is signed out.
  if (!tokens || tokens->AccessToken.empty()) return {};
  auto usable = [&now](const Time& e) {
    // The zero time means no expiry. Otherwise the expiry must be strictly later, with nanoseconds
    // deciding within the same second: at now = 100 s 4 ns, 100 s 5 ns is usable and 100 s 4 ns is
    // not.
    return e.UTC() == cliconfig::Tokens::ZeroTime() || e.unix_seconds > now.unix_seconds ||
           (e.unix_seconds == now.unix_seconds && e.nanos > now.nanos);
  };
  // An expired access token with a refresh token still good is renewed by the first call.
  const bool renewable = !tokens->RefreshToken.empty() && usable(tokens->RefreshExpiresAt);
  if (!usable(tokens->AccessExpiresAt) && !renewable) return {};
  return SignedInState{true, tokens->UserEmail};
}

// An unreadable configuration is noted as a local problem and the default endpoint is used, so
// start-up goes on.
std::string savedServer() {
  Result<cliconfig::Context> ctx = cliconfig::LoadContext();
  if (!ctx) {
    noteContextUnreadable(ctx.error());
    return cliconfig::kDefaultEndpoint;
  }
  for (const cliconfig::ServerEntry& s : ctx->Servers) {
    if (s.Name == ctx->ActiveServer) return s.URL;
  }
  // The active name matches no entry, so the first server listed stands in.
  if (!ctx->Servers.empty()) return ctx->Servers.front().URL;
  return cliconfig::kDefaultEndpoint;
}

void applyPreview(Ui& ui, const std::string& word) {
  if (word.empty()) return;
  // "<word>/<tab>": that word's sample, shown on one of the shell's tabs.
  if (const std::size_t slash = word.find('/'); slash != std::string::npos) {
    // The sample goes first because "sim" picks a tab itself: "sim/relay" ends on the relay tab.
    // An unknown tab name leaves the sample's own choice.
    applyPreview(ui, word.substr(0, slash));
    const std::string tab = word.substr(slash + 1);
    if (tab == "relay" || tab == "mesh" || tab == "sim") ui.tabKey = tab;
    return;
  }
  setPreviewMode(true);
  if (word == "setup") {
    ui.role.clear();
    return;
  }
  if (word == "signedout") {
    // A role already set is kept. It must be filled in before setRelayState, which copies whether
    // the role is "proxy" for other threads.
    if (ui.role.empty()) ui.role = "client";
    ui.signedIn = false;
    ui.setRelayState("signedout");
    return;
  }
  ui.signedIn = true;
  ui.connState = connConnected;
  ui.userName = "Dana Okafor";
  ui.userEmail = "dana.okafor@example.com";
  if (word == "sim") {
    if (ui.role.empty()) ui.role = "proxy";
    ui.setRelayState("idle");
    ui.tabKey = "sim";
    ui.deployments = {sampleDeployment("dep_47Yc", "North Tower Watch")};
    ui.selectedDep = 0;
    return;
  }
  if (ui.role.empty()) ui.role = "client";
  // A word not handled above becomes the relay state as it stands: "connecting" counts as live,
  // "dropped" does not.
  ui.setRelayState(word);
  ui.relayAddr = "relay-eu1.example.com:7400";
  ui.deployments = {sampleDeployment("dep_47Yc", "North Tower Watch"),
                    sampleDeployment("dep_5512", "Dock B Overlook")};
  ui.selectedDep = 0;
  if (word == "relaying") {
    ui.cloudUp = true;
    ui.peerUp = true;
    // Set back 252 seconds, so the sample session has been running for 4 minutes 12 seconds.
    ui.relayStart = std::chrono::system_clock::now() - std::chrono::seconds(252);
    ui.relayRTT = 38;
  }
}

std::vector<std::string> layoutDump(Ui& ui, const std::string& scale) {
  std::vector<std::string> out;
  const double fit = ui.fitHeight();
  // The window figure is the fit height times 1.1: 700.0 gives 770.0.
  out.push_back(clilog::Format("DEBUG-LAYOUT fitHeight=%.1f windowLogicalH=%.1f scale=%s", fit,
                               fit * 1.1, scale));
  for (const char* name : kDumpRows) {
    QWidget* w = ui.buildPanel(name);
    // Polishing applies the style and fonts that an unshown widget has not received yet; size
    // hints taken before it could differ from those on screen.
    w->ensurePolished();
    for (QWidget* c : w->findChildren<QWidget*>()) c->ensurePolished();
    // The larger of hint and set minimum counts: a hint of 300 with a minimum of 426 gives 426. A
    // widget without a layout hints -1, which the default minimum lifts to 0.
    const double minW = w->minimumSizeHint().expandedTo(w->minimumSize()).width();
    delete w;
    out.push_back(clilog::Format("DEBUG-LAYOUT row %-16s minW=%.1f (panel=%d, inner=%d)", name,
                                 minW, kLeftPanelWidth, kLeftPanelInner));
  }
  return out;
}

StartupFacts startupFacts(const Ui& ui) {
  StartupFacts f;
  f.version = buildinfo::Version();
  f.build = buildinfo::Build();
  f.signedIn = ui.signedIn;
  f.userEmail = ui.userEmail;
  f.server = ui.server;
  f.role = ui.role;
  f.relayState = ui.relayState;
  return f;
}

void startSignedInTasks(Ui& ui, const std::string& preview) {
  if (!ui.signedIn || !preview.empty()) return;
  for (const UiHooks::Task* task : {&ui.hooks.probeActiveServer, &ui.hooks.fetchProfile,
                                    &ui.hooks.fetchDeployments, &ui.hooks.fetchOrgs}) {
    // Calling an empty std::function throws, so unset hooks are skipped.
    if (*task) (*task)(ui);
  }
}

void exitAfterFirstPaint(QWidget* window) {
  if (qEnvironmentVariableIsEmpty("QUIBO_GUI_EXIT_AFTER_FIRST_PAINT")) return;
  // The window owns the filter as its child, so nothing has to remove it.
  window->installEventFilter(new FirstPaintExit(window));
}

void endProcess(int code) {
  // The order matters: closing the pipe still writes pending repeat counts to the run log, so the
  // log is flushed after it. _Exit runs no exit handlers and need not flush stdio, so buffered
  // output has to go out here.
  closeLogPipe();
  std::fflush(stdout);
  std::fflush(stderr);
  flushLogFile();
  std::_Exit(code);
}

}  // namespace quibo::gui
