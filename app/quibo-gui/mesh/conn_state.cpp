// The gateway connection as one displayable state, from the flags, the link status text, the
// stored scan and the age of the newest frame.
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/mesh/mesh.h"

namespace quibo::gui {
namespace {

bool startsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// The state word is passed as a plain pointer, so callers hand in string literals.
MeshConnStatus status(const char* state, const Rgba& colour, std::string title,
                      std::string subtitle, bool mono = false) {
  return MeshConnStatus{state, colour.q(), std::move(title), std::move(subtitle), mono};
}

MeshConnStatus searching() {
  return status("searching", colAmber, "Searching…",
                "Probing USB serial ports for a companion gateway…");
}

}  // namespace

// Three poll intervals, but at least 15 s: a 4 s poll gives 15 s, a 10 s poll gives 30 s. One or
// two missed polls therefore don't count as a lost link.
std::chrono::nanoseconds meshBLELiveness() {
  const std::chrono::nanoseconds poll = sensormesh::PollInterval();
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(15), poll * 3);
}

// Cuts after the last slash or backslash, then drops a leading "cu." or "tty.":
// "/dev/cu.usbmodem1" gives "usbmodem1", while "COM3" has neither and stays whole.
std::string meshShortPort(const std::string& port) {
  const std::size_t cut = port.find_last_of("/\\");
  std::string s = cut == std::string::npos ? port : port.substr(cut + 1);
  if (startsWith(s, "cu.")) s.erase(0, 3);
  if (startsWith(s, "tty.")) s.erase(0, 4);
  return s;
}

std::string meshPeerLabel(const MeshPeer& peer) {
  if (!peer.Name.empty()) return peer.Name;
  // An ID shorter than eight characters is used whole.
  return "gateway " + peer.ID.substr(0, 8);
}

MeshConnStatus meshScanState(const sensormesh::GatewayScan& scan) {
  const std::string port = meshShortPort(scan.Port);
  switch (scan.Outcome) {
    case sensormesh::ScanNoPorts:
      return status("blocked", colDanger, "No gateway detected", "No companion node on USB.");
    case sensormesh::ScanPermissionDenied:
      return status("blocked", colDanger, "Permission denied",
                    "Gateway at " + port + " can't be opened.");
    case sensormesh::ScanNoResponse:
      return status("searching", colAmber, "No response",
                    "Port " + port + " opened but isn't answering.");
    case sensormesh::ScanOpenFailed:
      return status("blocked", colDanger, "Can't open gateway", "Found " + port + " but it won't open.");
    // Also reached by a scan that found a gateway: the connect loop stores such a scan when the
    // user paused while it ran.
    default: return searching();
  }
}

// The first matching test wins, so the order is the priority: pause, Bluetooth scan, missing peer,
// live link, last scan result, then the source text.
MeshConnStatus meshConnState(const Ui& ui) {
  const MeshState& m = *ui.mesh;
  const bool paused = m.paused.load();
  // started is set by the panel's actions and not cleared by a disconnect, so it tells a link the
  // user ended from one never asked for.
  if (paused && m.started.load()) {
    return status("disconnected", colDanger, "Gateway disconnected",
                  "USB link paused — reconnect the companion node.");
  }
  if (paused) {
    return status("idle", colDanger, "Gateway disconnected",
                  "Connect the companion node over USB to begin.");
  }
  if (m.bleScanning.load()) {
    return status("searching", colAmber, "Scanning Bluetooth…",
                  "Looking for a gateway advertising over Bluetooth…");
  }
  // The connect loop only waits in this state; it neither scans USB nor starts a link until a peer
  // is picked.
  if (m.bleSelected.load() && !m.blePeer.load()) {
    return status("ble_pending", colAmber, "Bluetooth", "Select a gateway to connect over Bluetooth.");
  }
  sensormesh::Model* model = m.model.load();
  const std::string source = model ? model->SourceStr() : std::string();
  const std::string bleHead = "gateway BLE ";
  // The source text is the connect loop's own wording, so these prefixes must change together with
  // its setSource calls.
  if (startsWith(source, bleHead)) {
    const std::string name = source.substr(bleHead.size());
    const std::int64_t last = m.lastFrame.load();
    const std::chrono::nanoseconds limit = m.bleLiveness ? m.bleLiveness() : meshBLELiveness();
    // The loop stores the current time just before it starts a Bluetooth link, so a new link has
    // the full limit to deliver its first frame.
    if (last > 0 && m.clock().WallNanos() - last > limit.count()) {
      return status("reconnecting", colAmber, "Reconnecting…",
                    name + " · Bluetooth link lost — re-establishing", true);
    }
    return status("connected", colGreen, "Gateway connected",
                  name + " · MeshCore companion · Bluetooth", true);
  }
  if (startsWith(source, "gateway /") || startsWith(source, "gateway COM")) {
    // The 8 characters dropped are "gateway ": "gateway /dev/ttyACM0" shows as "ttyACM0".
    return status("connected", colGreen, "Gateway connected",
                  meshShortPort(source.substr(8)) + " · MeshCore companion · USB-CDC", true);
  }
  // Tested before the searching text on purpose: the loop keeps the last failed scan stored while
  // it scans again, so the panel holds the reason instead of flickering back to "Searching…".
  if (std::shared_ptr<const sensormesh::GatewayScan> scan = m.lastScan.load()) {
    return meshScanState(*scan);
  }
  if (source.find("searching") != std::string::npos) return searching();
  return status("disconnected", colDanger, "Gateway disconnected",
                "USB link lost — reconnect the companion node.");
}

}  // namespace quibo::gui
