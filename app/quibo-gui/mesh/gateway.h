#pragma once

// The mesh tab's the gateway card, the transport switch and the Bluetooth picker.

namespace quibo::gui {

class Ui;

// Fills the shell's hooks for the gateway card, the transport switch and the Bluetooth picker; installMeshHooks calls it.
void installMeshGatewayHooks(Ui& ui);

}  // namespace quibo::gui
