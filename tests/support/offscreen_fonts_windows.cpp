#ifdef _WIN32

#include <windows.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "support/offscreen_fonts.h"

namespace quibo::testsupport {

// The Windows folder's Fonts, where Windows (and a wine prefix) keeps its faces. Wine passes no
// QT_* variable of the Linux side to the program, so under wine the folder is always set here.
void UseSystemFontsOffscreen() {
  if (!qEnvironmentVariableIsEmpty("QT_QPA_FONTDIR")) return;
  wchar_t dir[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const QString fonts = QString::fromWCharArray(dir, static_cast<qsizetype>(n)) + QStringLiteral("\\Fonts");
  qputenv("QT_QPA_FONTDIR", fonts.toLocal8Bit());
}

}  // namespace quibo::testsupport

#endif
