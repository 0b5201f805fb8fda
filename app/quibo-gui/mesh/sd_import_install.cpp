#include "quibo-gui/mesh/sd_import.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {

void installMeshSDHooks(Ui& ui) { (void)ui; }

}  // namespace quibo::gui
