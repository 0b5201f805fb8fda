#pragma once

// The Bluetooth link and scan of the mesh screens over a given central (the program's is the
// QtBluetooth one, one per run). Only in builds with Bluetooth.
#include <chrono>
#include <vector>

#include "base/result.h"
#include "quibo-gui/mesh/mesh.h"
#include "sensormesh/bletransport/central.h"

namespace quibo::gui {

MeshLinks::BLERun meshBLERunOver(bletransport::BleCentral& central);
Result<std::vector<MeshPeer>> meshScanBLEOver(bletransport::BleCentral& central, std::chrono::nanoseconds d);

}  // namespace quibo::gui
