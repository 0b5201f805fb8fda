/*
 * Derives the painted widgets' fonts from the application's QLabel font, the monospace one by way
 * of the text one.
 */
#include "quibo-gui/mesh/fonts.h"

#include <QApplication>

#include "quibo-gui/theme.h"

namespace quibo::gui {

QFont meshTextFont(bool bold, double size) {
  QFont f = QApplication::font("QLabel");
  setUnitSize(f, size);
  f.setBold(bold);
  return f;
}

QFont meshMonoFont(double size) {
  QFont f = meshTextFont(false, size);
  f.setFamily(QStringLiteral("monospace"));
  // Steers Qt's substitution to a typewriter face when no "monospace" family exists.
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  return f;
}

}  // namespace quibo::gui
