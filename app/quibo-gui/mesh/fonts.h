#pragma once

// The fonts of the mesh tab's painted widgets: the same faces the kit's txt and monoTxt give a
// label, for text drawn straight with a painter.

#include <QFont>

namespace quibo::gui {

QFont meshTextFont(bool bold, double size);
QFont meshMonoFont(double size);

}  // namespace quibo::gui
