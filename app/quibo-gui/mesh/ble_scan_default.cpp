// The Bluetooth scan the picker runs by default, when the program is built with Bluetooth.
#include "quibo-gui/mesh/mesh.h"

#ifdef QUIBO_GUI_BLUETOOTH
#include "quibo-gui/mesh/ble.h"
#include "sensormesh/bletransport/bletransport.h"
#endif

namespace quibo::gui {

MeshLinks::BLEScan MeshLinks::defaultScanBLE() {
#ifdef QUIBO_GUI_BLUETOOTH
  return [](std::chrono::nanoseconds d) {
    std::unique_ptr<bletransport::BleCentral> central = bletransport::NewQtCentral();
    return meshScanBLEOver(*central, d);
  };
#else
  return nullptr;
#endif
}

}  // namespace quibo::gui
