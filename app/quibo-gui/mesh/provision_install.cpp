#include "quibo-gui/mesh/provision.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {

void installMeshProvisionHooks(Ui& ui) { (void)ui; }

}  // namespace quibo::gui
