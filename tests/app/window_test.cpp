#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include "quibo-gui/shell/window.h"

namespace {

TEST(MainWindow, OpensTitledWithFusionStyle) {
  auto w = quibo::gui::NewMainWindow();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Quibo Relay"));
  // With an application stylesheet the style is Qt's wrapper; the test main sets none.
  EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
}

TEST(MainWindow, IconIsTheEmbeddedSquarePng) {
  const QImage img(QStringLiteral(":/icon.png"));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(1024, 1024));
  EXPECT_FALSE(quibo::gui::applicationIcon().isNull());
  // Centre disc in olive, corners transparent.
  EXPECT_EQ(img.pixelColor(512, 512).rgb(), QColor(0xb8, 0xb0, 0x6a).rgb());
  EXPECT_EQ(img.pixelColor(2, 2).alpha(), 0);
}

}  // namespace
