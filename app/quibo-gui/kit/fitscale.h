#pragma once

// The GUI toolkit's scale at start-up: never below 1, whatever the primary screen's size.

#include <string>

namespace quibo::gui {

struct ScreenPx {
  int width = 0;
  int height = 0;
  bool ok = false;
};

// The primary screen's size in pixels; ok only where the system can tell (Windows).
ScreenPx primaryScreenPx();

// "1" for every screen: a screen smaller than the shell is served by the scrolling columns, not
// by a scale below 1, which Qt does not draw correctly.
std::string computeFitScale(int width, int height);

// computeFitScale of the primary screen, "1" when its size is unknown.
std::string fitScale();

// Sets QT_SCALE_FACTOR to fitScale() unless it is already set to something. Must run before the
// application object exists.
void applyFitScale();

}  // namespace quibo::gui
