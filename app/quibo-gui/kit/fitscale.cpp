#include "quibo-gui/kit/fitscale.h"

#include <QByteArray>
#include <QtGlobal>

namespace quibo::gui {

// Qt draws widgets broken under a scale factor below 1 (cards come out empty, text is cut in
// half), so a screen smaller than the shell is never met by shrinking it: the window is sized to
// the screen and its columns scroll. A scale above 1 is the user's display scaling, which Qt
// applies on its own (or QT_SCALE_FACTOR set by the user, which is left alone).
std::string computeFitScale(int /*width*/, int /*height*/) { return "1"; }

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
