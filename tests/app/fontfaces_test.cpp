// The UI face the theme asks for (fontfaces_windows.cpp, fontfaces_other.cpp): on Windows the
// system's sans-serif by its own names, resolving to the first of them the machine has (under
// wine Tahoma, never the serif that an unknown name falls back to); elsewhere the toolkit's
// default, which is the desktop's configured sans-serif.
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <gtest/gtest.h>

#include <memory>

#include "quibo-gui/kit/fontfaces.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/kit/widgets.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;

struct UIFace : quibo::gui::testing::ShellFixture {};

TEST_F(UIFace, TheThemeAsksForTheListAndResolvesToItsFirstInstalledFamily) {
  const QStringList faces = uiFontFamilies();
  const QFont themed = QApplication::font();
  if (faces.isEmpty()) {
    EXPECT_EQ(themed.families(), savedFont.families()) << "the default family was replaced";
    return;
  }
  EXPECT_EQ(themed.families(), faces);
  const QStringList installed = QFontDatabase::families();
  QString first;
  for (const QString& face : faces) {
    if (installed.contains(face, Qt::CaseInsensitive)) {
      first = face;
      break;
    }
  }
  if (first.isEmpty()) GTEST_SKIP() << "none of " << faces.join(", ").toStdString() << " is installed";
  EXPECT_EQ(QFontInfo(themed).family().compare(first, Qt::CaseInsensitive), 0)
      << "resolved to " << QFontInfo(themed).family().toStdString();
  // A label of the widget kit draws in it too.
  std::unique_ptr<QLabel> label(txt(QStringLiteral("Relaying"), colT1.q(), true, 15));
  EXPECT_EQ(QFontInfo(label->font()).family().compare(first, Qt::CaseInsensitive), 0)
      << "resolved to " << QFontInfo(label->font()).family().toStdString();
}

}  // namespace
