// The gateway's own GPS fix, under the card of a connected gateway.
#include <QLabel>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/node_cells.h"
#include "quibo-gui/mesh/pills.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui {

// Pill and detail are chosen separately: the pill tells the state of the fix, the detail shows the
// coordinates or that they are awaited.
QWidget* gatewaySelfPositionStrip(const sensormesh::Node& self) {
  QLabel* label = txt(QStringLiteral("SELF GPS"), colT4.q(), true, 9);
  QWidget* pill = nullptr;
  // Tested before FixValid, so a node without a status shows the dash even if FixValid is set.
  if (!self.HasStatus) {
    pill = meshPill(QStringLiteral("GPS —"), QStringLiteral("off"));
  } else if (self.FixValid) {
    pill = meshPill(QStringLiteral("GPS 3D"), QStringLiteral("ok"));
  } else {
    pill = meshPill(QStringLiteral("no GPS lock"), QStringLiteral("bad"));
  }
  QWidget* detail = nullptr;
  // Both are needed: a position held without a valid fix is not shown, and a valid fix without a
  // position still reads as acquiring.
  if (self.FixValid && self.HasPos) {
    auto mono = [](const std::string& s) { return monoTxt(QString::fromStdString(s), colT2.q(), 11); };
    // The separating dot comes with the altitude, so a fix without one ends after the longitude.
    if (self.HasAlt) {
      detail = rowOf(8, {mono(fmtMeshLat(self.Lat)), mono(fmtMeshLon(self.Lon)),
                         txt(QStringLiteral("·"), colT4.q(), false, 11), mono(fmtAltitude(self.Alt))});
    } else {
      detail = rowOf(8, {mono(fmtMeshLat(self.Lat)), mono(fmtMeshLon(self.Lon))});
    }
  } else {
    detail = txt(QStringLiteral("Acquiring position…"), colT4.q(), false, 11);
  }
  detail->setObjectName(QStringLiteral("meshSelfGpsDetail"));
  QWidget* strip = stackOf({roundedRect(colSurface2.q(), colLine2.q(), 7, 1),
                            padded(rowOf(10, {label, pill, detail}), 8, 8, 12, 12)});
  strip->setObjectName(QStringLiteral("meshSelfGps"));
  return strip;
}

}  // namespace quibo::gui
