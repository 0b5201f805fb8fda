// The main of the window tests: a widget application on the offscreen platform, then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#include "base/thread_exit.h"
#include "quibo-gui/shell/window.h"
#include "support/offscreen_fonts.h"

int main(int argc, char** argv) {
  quibo::OrderThreadExitCleanup();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen") quibo::testsupport::UseSystemFontsOffscreen();
  QApplication app(argc, argv);
  quibo::gui::SetupApplication(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
