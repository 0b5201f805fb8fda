#pragma once

// The mesh tab's link diagram and node table.

namespace quibo::gui {

class Ui;

// Fills the shell's hooks for the mesh link diagram and the node table; installMeshHooks calls it.
void installMeshTableHooks(Ui& ui);

}  // namespace quibo::gui
