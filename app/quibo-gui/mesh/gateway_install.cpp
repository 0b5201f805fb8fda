#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {

void installMeshGatewayHooks(Ui& ui) { (void)ui; }

}  // namespace quibo::gui
