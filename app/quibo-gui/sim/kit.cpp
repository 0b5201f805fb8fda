#include "quibo-gui/sim/kit.h"

#include "quibo-gui/hosts.h"
#include "quibo-gui/layouts.h"
#include "quibo-gui/palette.h"
#include "quibo-gui/widgets.h"

namespace quibo::gui::simkit {

QWidget* card(QWidget* content) {
  return stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(content, 11, 11, 13, 13)});
}

}  // namespace quibo::gui::simkit
