#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include "quibo-gui/window.h"

namespace {

TEST(MainWindow, OpensTitledWithFusionStyle) {
  auto w = quibo::gui::NewMainWindow();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Quibo Relay"));
  EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
  auto* title = w->findChild<QLabel*>(QStringLiteral("titleLabel"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("Quibo Relay"));
  auto* ver = w->findChild<QLabel*>(QStringLiteral("versionLabel"));
  ASSERT_NE(ver, nullptr);
  EXPECT_TRUE(ver->text().contains(QStringLiteral("(built "))) << ver->text().toStdString();

  QImage shot = w->grab().toImage();
  EXPECT_EQ(shot.size(), w->size());
  QDir().mkpath(QStringLiteral(QUIBO_ARTIFACT_DIR));
  EXPECT_TRUE(shot.save(QStringLiteral(QUIBO_ARTIFACT_DIR "/main_window.png")));
}

}  // namespace
