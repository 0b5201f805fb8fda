#pragma once

// The account side of the shell: sign-in, the server probe, the control-server bar, the
// account block with its organisations, and the deployment card. installAccount fills the
// shell's hooks with them.

#include <QColor>
#include <QString>
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/scope.h"
#include "quibo-gui/account/names.h"
#include "serverapi/errors.h"
#include "serverapi/records.h"

class QWidget;

namespace quibo::gui {

class Ui;

// What the account's background tasks need besides the values they copy at their start.
struct AccountOptions {
  // Opens a checked sign-in page address in the system's browser; unset: QDesktopServices on
  // the GUI thread. Always wrapped by cliauth::GuardedOpener.
  std::function<Result<void>(const std::string& url)> launcher;
  // Waits d or until the scope ends; false when it ended. Unset: a real wait.
  std::function<bool(const ScopePtr& scope, std::chrono::milliseconds d)> sleeper;
  // Tests: the fixed limits of the account's calls and the probe's period are divided by this,
  // so that a slow or vanished cloud can be tried without waiting real seconds. The probe's
  // back-off goes through sleeper instead.
  int timeDivisor = 1;
};

// Fills ui's hooks and account state; call once, before the first render.
void installAccount(Ui& ui, AccountOptions opts = {});
// Cancels every running account task and waits until they have all returned (tests).
void stopAccountTasks(Ui& ui);

// ---- sign-in ----
QWidget* signInScreen(Ui& ui);
void refreshSignInCard(Ui& ui);
void onSignIn(Ui& ui);
void onPasteSignIn(Ui& ui, const std::string& pasted);
void completeSignIn(Ui& ui, const serverapi::TokenPair& pair);
void onSignOut(Ui& ui);
// Why a browser sign-in to server (its URL) failed, in plain words, as the card says it; the
// technical text goes to the console and the card's tool tip.
std::string plainSignInReason(const Error& err, const std::string& server);
// The probe and the profile, deployment and organisation loads, in this order (the start-up's
// four tasks; ui must be signed in).
void startAccountTasks(Ui& ui);

// ---- server probe ----
enum probeOutcome { probeOK = 0, probeReauth = 1, probeUnreachable = 2 };
probeOutcome classifyProbe(const Result<serverapi::MeResponse>& r);
void probeActiveServer(Ui& ui);
// A probe started because a call could not reach the server: the bar says disconnected at once.
void probeAfterFailure(Ui& ui);
// Ends the running probe; its late results are dropped.
void cancelProbe(Ui& ui);
void setConnState(Ui& ui, int gen, int state, std::chrono::milliseconds rtt);
void surfaceReauth(Ui& ui, int gen);

// ---- control-server bar ----
struct ServerStatus {
  QString label;
  QColor text;
  QColor dotColour;
};
ServerStatus serverStatus(const Ui& ui);
QWidget* serverBar(Ui& ui);
void refreshServerBar(Ui& ui);
// The status label alone, in place, when the bar is there: the server list the user may have
// open stays open. Else refreshServerBar.
void refreshServerStatus(Ui& ui);
void onSwitchServer(Ui& ui, const std::string& name);
// The active server's name in config.json, "Default" when it cannot be read.
std::string activeServerName();

// ---- account block and organisations ----
QWidget* accountBlock(Ui& ui);
void refreshAccountBlock(Ui& ui);
void fetchProfile(Ui& ui);
void fetchOrgs(Ui& ui);
void openOrgMenu(Ui& ui);
void onSwitchOrg(Ui& ui, const std::string& org_id);

// ---- deployments ----
QWidget* deploymentSelect(Ui& ui);
void fetchDeployments(Ui& ui);
void selectDeployment(Ui& ui, int index);
void openDeploymentMenu(Ui& ui);
// The selected deployment, or nullptr.
const serverapi::Deployment* selectedDeployment(const Ui& ui);
// 403 or 404 from the cloud, wrapped or not.
bool isTenantRejection(const Error& err);

}  // namespace quibo::gui
