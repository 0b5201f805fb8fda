// The Bluetooth link the connect loop runs by default, when the program is built with it.
#include "quibo-gui/mesh/mesh.h"

#ifdef QUIBO_GUI_BLUETOOTH
#include "quibo-gui/mesh/ble.h"
#include "sensormesh/bletransport/bletransport.h"
#endif

namespace quibo::gui {

#ifdef QUIBO_GUI_BLUETOOTH
namespace {

// Inverse of the copy in meshScanBLEOver, so a picked peer goes back to the transport with the ID
// and addr its scan reported.
bletransport::GatewayPeer gatewayPeer(const MeshPeer& peer) {
  bletransport::GatewayPeer p;
  p.Name = peer.Name;
  p.ID = peer.ID;
  p.addr = peer.addr;
  p.RSSI = peer.RSSI;
  return p;
}

}  // namespace

// The returned callable keeps only a reference to the central, which must outlive each run. Any
// result of RunBLE is dropped.
MeshLinks::BLERun meshBLERunOver(bletransport::BleCentral& central) {
  return [&central](const MeshPeer& peer, sensormesh::Model& m, sensormesh::FrameCallback onFrame,
                    ScopePtr stop) {
    (void)bletransport::RunBLE(central, gatewayPeer(peer), m, std::move(onFrame), std::move(stop));
  };
}

// A scan error is passed on unchanged; an empty list still counts as success.
Result<std::vector<MeshPeer>> meshScanBLEOver(bletransport::BleCentral& central, std::chrono::nanoseconds d) {
  Result<std::vector<bletransport::GatewayPeer>> found = bletransport::ScanBLE(central, d);
  if (!found) return found.error();
  std::vector<MeshPeer> out;
  // MeshPeer is filled by position, so these values must follow its field order.
  for (const bletransport::GatewayPeer& p : *found) out.push_back(MeshPeer{p.Name, p.ID, p.addr, p.RSSI});
  return out;
}
#endif

MeshLinks::BLERun MeshLinks::defaultRunBLE() {
#ifdef QUIBO_GUI_BLUETOOTH
  return [](const MeshPeer& peer, sensormesh::Model& m, sensormesh::FrameCallback onFrame, ScopePtr stop) {
    // Created inside the call and owned by it, so the central outlives the run that borrows it.
    std::unique_ptr<bletransport::BleCentral> central = bletransport::NewQtCentral();
    meshBLERunOver(*central)(peer, m, std::move(onFrame), std::move(stop));
  };
#else
  // Without Bluetooth there is nothing to run, so callers must test for null first.
  return nullptr;
#endif
}

}  // namespace quibo::gui
