#pragma once

// The mesh tab's the SD-card import card.

namespace quibo::gui {

class Ui;

// Fills the shell's hooks for the SD-card import card; installMeshHooks calls it.
void installMeshSDHooks(Ui& ui);

}  // namespace quibo::gui
