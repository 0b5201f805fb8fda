#ifdef _WIN32
#include "quibo-gui/kit/fontfaces.h"

namespace quibo::gui {

// Segoe UI since Windows Vista; Tahoma before it (and under wine).
QStringList uiFontFamilies() {
  return {QStringLiteral("Segoe UI"), QStringLiteral("Tahoma"), QStringLiteral("Arial")};
}

// Windows has no "monospace" family: Consolas since Vista, then the older fixed faces (wine
// has Courier).
QStringList monoFontFamilies() {
  return {QStringLiteral("Consolas"), QStringLiteral("Cascadia Mono"), QStringLiteral("Lucida Console"),
          QStringLiteral("Courier New"), QStringLiteral("Courier")};
}

}  // namespace quibo::gui
#endif
