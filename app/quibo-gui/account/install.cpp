/*
 * Wires the account code into the shell: one shared AccountState is attached to the Ui and stored
 * in ui.account, where the hooked functions look for it.
 */
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void installAccount(Ui& ui, AccountOptions opts) {
  auto st = std::make_shared<AccountState>();
  st->opts = std::move(opts);
  st->attach(ui);
  ui.account = st;
  ui.hooks.signInScreen = signInScreen;
  ui.hooks.serverBar = serverBar;
  ui.hooks.accountBlock = accountBlock;
  ui.hooks.deploymentSelect = deploymentSelect;
  ui.hooks.probeActiveServer = probeActiveServer;
  ui.hooks.fetchProfile = fetchProfile;
  ui.hooks.fetchDeployments = fetchDeployments;
  ui.hooks.fetchOrgs = fetchOrgs;
  ui.hooks.onSignIn = onSignIn;
}

void stopAccountTasks(Ui& ui) {
  // Does nothing when installAccount was never called.
  if (ui.account) ui.account->stopAll();
}

}  // namespace quibo::gui
