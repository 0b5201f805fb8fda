/*
 * Binds three of the shell's hooks to the gateway functions; nothing runs until a hook is called.
 */
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void installMeshGatewayHooks(Ui& ui) {
  ui.hooks.meshGatewayPanel = meshGatewayPanel;
  ui.hooks.refreshMeshGateway = refreshMeshGateway;
  ui.hooks.meshScanBLE = meshScanBLE;
}

}  // namespace quibo::gui
