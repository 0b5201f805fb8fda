/*
 * Turns the gateway's state string, the count of heard sensors and the cloud flag into the
 * diagram's classes and its caption. Both text functions branch on the same two state strings and
 * treat any other value as offline, so a new state has to be added to each of them.
 */
#include "quibo-gui/mesh/link_rows.h"

#include "quibo-gui/mesh/node_cells.h"

namespace quibo::gui {

meshLinkRow meshLinkClasses(const std::string& state, int heard, bool cloud) {
  if (state == "connected") {
    const bool sensors = heard > 0;
    // With no sensor heard and the cloud up this gives idle, wait, here, ok, active. The field via
    // is not set in any branch and keeps its default "USB".
    return meshLinkRow{sensors ? "active" : "idle", sensors ? "ok" : "wait",
                       sensors ? "active" : "here", cloud ? "ok" : "wait",
                       cloud ? "active" : "here"};
  }
  if (state == "searching") return meshLinkRow{"idle", "wait", "here", "down", "off"};
  return meshLinkRow{"off", "down", "off", "down", "off"};
}

meshLinkCaption meshPathCaption(const std::string& state, int heard, bool cloud, bool bluetooth) {
  if (state == "connected") {
    const std::string part = cloud ? "syncing to cloud" : "cloud sync pending";
    const std::string colour = cloud ? "green" : "amber";
    if (heard <= 0) return {"No mesh sensors heard yet · " + part, colour};
    return {"Hearing " + std::to_string(heard) + (heard == 1 ? " mesh sensor" : " mesh sensors") +
                " over LoRa · " + part,
            colour};
  }
  if (state == "searching") {
    return {bluetooth ? "Looking for the companion gateway over Bluetooth…"
                      : "Looking for the companion gateway on USB…",
            "amber"};
  }
  return {"Gateway offline — mesh unavailable until reconnected", "danger"};
}

int meshHeardSensors(const sensormesh::ModelSnapshot& s, std::int64_t nowNs) {
  return countMesh(partitionMesh(s), nowNs).live;
}

}  // namespace quibo::gui
