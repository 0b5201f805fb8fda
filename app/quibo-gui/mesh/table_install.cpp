#include "quibo-gui/mesh/table.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {

void installMeshTableHooks(Ui& ui) { (void)ui; }

}  // namespace quibo::gui
