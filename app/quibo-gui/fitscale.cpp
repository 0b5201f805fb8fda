/*
 * Shrinks the interface on small screens through QT_SCALE_FACTOR, which Qt reads when the
 * application object is created, so applyFitScale must run before that.
 */
#include "quibo-gui/fitscale.h"

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>

#include "clilog/format.h"

namespace quibo::gui {

std::string computeFitScale(int width, int height) {
  if (width <= 0 || height <= 0) return "1";
  double s = std::min(static_cast<double>(width) / kFitWidth, static_cast<double>(height) / kFitHeight);
  if (s >= 1) return "1";
  // A ratio of 0.9 gives 0.864; 0.4 would give 0.384 and is raised to 0.5.
  s = std::max(s * 0.96, 0.5);
  return clilog::Format("%.3f", s);
}

std::string fitScale() {
  const ScreenPx px = primaryScreenPx();
  if (!px.ok) return "1";
  return computeFitScale(px.width, px.height);
}

void applyFitScale() {
  if (!qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) return;
  qputenv("QT_SCALE_FACTOR", QByteArray::fromStdString(fitScale()));
}

}  // namespace quibo::gui
