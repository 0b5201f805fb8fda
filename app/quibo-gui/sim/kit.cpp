/*
 * Builds the frame of the tab's cards by stacking the padded content on a stroked, rounded
 * rectangle.
 */
#include "quibo-gui/sim/kit.h"

#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui::simkit {

QWidget* card(QWidget* content) {
  return stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(content, 11, 11, 13, 13)});
}

}  // namespace quibo::gui::simkit
