/*
 * Points the shell's hooks at the functions for the mesh link panel, its refresh and the node
 * table.
 */
#include "quibo-gui/mesh/link_diagram.h"
#include "quibo-gui/mesh/node_table.h"
#include "quibo-gui/mesh/table.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void installMeshTableHooks(Ui& ui) {
  ui.hooks.meshLinkPanel = meshLinkPanel;
  ui.hooks.refreshMeshLink = refreshMeshLink;
  ui.hooks.meshNodeTable = meshNodeTablePanel;
}

}  // namespace quibo::gui
