// The Bluetooth link the connect loop runs by default, when the program is built with it.
#include "quibo-gui/mesh/mesh.h"

#ifdef QUIBO_GUI_BLUETOOTH
#include "sensormesh/bletransport/bletransport.h"
#endif

namespace quibo::gui {

MeshLinks::BLERun MeshLinks::defaultRunBLE() {
#ifdef QUIBO_GUI_BLUETOOTH
  return [](const MeshPeer& peer, sensormesh::Model& m, sensormesh::FrameCallback onFrame,
            ScopePtr stop) {
    bletransport::GatewayPeer p;
    p.Name = peer.Name;
    p.ID = peer.ID;
    p.addr = peer.addr;
    p.RSSI = peer.RSSI;
    (void)bletransport::RunBLE(p, m, std::move(onFrame), std::move(stop));
  };
#else
  return nullptr;
#endif
}

}  // namespace quibo::gui
