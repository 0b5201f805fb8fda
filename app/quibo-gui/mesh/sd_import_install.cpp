#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/sd_import.h"
#include "quibo-gui/mesh/sd_panel.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void installMeshSDHooks(Ui& ui) {
  if (!ui.mesh->sdTasks) ui.mesh->sdTasks = std::make_shared<SDImportTasks>();
  ui.hooks.meshSDImport = [](Ui& u) -> QWidget* {
    host* box = newHost("sdImport");
    // The panel is the card's child: it goes with the card, and so do its pending outcomes.
    auto* p = new sdImportPanel(u, box);
    p->render();
    return box;
  };
}

}  // namespace quibo::gui
