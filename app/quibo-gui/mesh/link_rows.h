#pragma once

// The mesh link diagram as values: the class of each box and line and the caption, from the
// gateway's state, the number of sensors heard and whether the cloud link is up. Qt Core only.

#include <cstdint>
#include <string>

#include "sensormesh/model.h"

namespace quibo::gui {

// Box classes: "off", "idle", "here", "active". Line classes: "ok", "wait", "down".
struct meshLinkRow {
  std::string sensors, first, gateway, second, cloud;
  std::string via = "USB";  // the gateway box's sub-label: the selected transport, "USB" or "Bluetooth"
  bool operator==(const meshLinkRow&) const = default;
};

struct meshLinkCaption {
  std::string text;
  std::string colour;  // "green", "amber" or "danger"
  bool operator==(const meshLinkCaption&) const = default;
};

meshLinkRow meshLinkClasses(const std::string& state, int heard, bool cloud);
// bluetooth: the selected transport is Bluetooth (a search says where it looks).
meshLinkCaption meshPathCaption(const std::string& state, int heard, bool cloud, bool bluetooth = false);
// Live nodes of the snapshot other than the gateway's own.
int meshHeardSensors(const sensormesh::ModelSnapshot& s, std::int64_t nowNs);

}  // namespace quibo::gui
