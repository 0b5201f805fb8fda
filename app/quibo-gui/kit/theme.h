#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <string_view>

class QApplication;
class QFont;

namespace quibo::gui {

// The look is dark whatever the system asks for; the variant is accepted and ignored.
enum class ThemeVariant { Dark, Light };

// The colour of a named role ("background", "primary", "hover", ...). Names outside the
// theme's own table come from a fixed dark table; a name in neither gives an invalid QColor.
QColor themeColor(std::string_view name, ThemeVariant variant = ThemeVariant::Dark);

// The size of a named metric ("text", "padding", ...) in device-independent units; names
// outside the theme's own table come from a fixed dark table; a name in neither gives 0.
float themeSize(std::string_view name);

// The toolkit palette built from the theme colours (active, inactive and disabled groups).
QPalette quiboPalette();

// The resource name of the drop-down arrow the stylesheet draws (an SVG file).
QString dropDownArrowResource(bool enabled);

// The one application stylesheet: entries, drop-downs, buttons, scroll bars, menus, pop-ups.
QString quiboStyleSheet();

// Sets a font's size in device-independent units (1/96 inch, Qt's logical pixel at 96 dpi).
// Point sizes keep the fractional sizes (10.5, 11.5) that pixel sizes would round away.
void setUnitSize(QFont& font, double units);

// Installs the look on the application: Fusion style, the palette, the stylesheet and a
// 13-unit default text size. Call before the first window is built.
void quiboTheme(QApplication& app);

}  // namespace quibo::gui
