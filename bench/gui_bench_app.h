#pragma once

// The widget application the window benchmarks share, made once by whichever runs first:
// offscreen unless a platform is set, with the program's theme.

#include <QApplication>

#include "quibo-gui/kit/theme.h"

namespace quibo::bench {

inline void EnsureGuiApp() {
  if (QApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "gui_bench";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  quibo::gui::quiboTheme(*app);
}

}  // namespace quibo::bench
