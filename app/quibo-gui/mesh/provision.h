#pragma once

// The mesh tab's radio provisioning card.

namespace quibo::gui {

class Ui;

// Fills the shell's hooks for the radio provisioning card; installMeshHooks calls it.
void installMeshProvisionHooks(Ui& ui);

}  // namespace quibo::gui
