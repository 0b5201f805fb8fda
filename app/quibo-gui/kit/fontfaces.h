#pragma once

// The font families the window asks for, per platform, each list in order of preference: a
// family the machine lacks falls through to the next (fontfaces_windows.cpp,
// fontfaces_other.cpp).

#include <QStringList>

namespace quibo::gui {

// The UI face: the system's own sans-serif. Empty where the toolkit's default is that face.
QStringList uiFontFamilies();
// The fixed-pitch face of the console and of figures set in columns.
QStringList monoFontFamilies();

}  // namespace quibo::gui
