#pragma once

// What the gateway card is built from, read once: the card and its signature take the same
// reading, so the card shown always matches the signature stored with it.

#include <memory>
#include <optional>
#include <string>

#include "quibo-gui/shell/ui.h"
#include "sensormesh/sensormesh.h"

class QWidget;

namespace quibo::gui {

struct gatewayView {
  MeshConnStatus status;
  std::shared_ptr<const sensormesh::GatewayScan> scan;  // set when its notice is shown
  std::string notice;                                   // the scan's message
  std::optional<sensormesh::Node> self;                 // set when the SELF GPS strip is shown
  std::string bleNotice;                                // a failed Bluetooth scan the user asked for
};

gatewayView gatewayViewOf(const Ui& ui);
std::string gatewayBodySig(const gatewayView& v);
QWidget* meshGatewayBody(Ui& ui, const gatewayView& v);
// The card alone, without notice or strip.
QWidget* meshGatewayCard(Ui& ui, const MeshConnStatus& s);

}  // namespace quibo::gui
