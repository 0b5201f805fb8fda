/*
 * Makes the mesh provisioning hook build a new widget from the Ui it is called with.
 */
#include "quibo-gui/mesh/provision.h"
#include "quibo-gui/mesh/provision_card.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void installMeshProvisionHooks(Ui& ui) {
  ui.hooks.meshProvision = [](Ui& u) -> QWidget* {
    return newMeshProvisionWidget(NewMeshProvisionConfig(u));
  };
}

}  // namespace quibo::gui
