#ifndef _WIN32
#include "quibo-gui/kit/fontfaces.h"

namespace quibo::gui {

// The desktop's configured sans-serif is the toolkit's default already.
QStringList uiFontFamilies() { return {}; }

// DejaVu Sans Mono is the program's own font package's (scripts/deps); "monospace" is the
// desktop's configured fixed face.
QStringList monoFontFamilies() {
  return {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"), QStringLiteral("monospace")};
}

}  // namespace quibo::gui
#endif
