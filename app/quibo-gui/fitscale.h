#pragma once

// The GUI toolkit's scale that fits the shell onto a small primary screen.

#include <string>

namespace quibo::gui {

// The shell's natural size in toolkit units.
inline constexpr int kFitWidth = 1398;
inline constexpr int kFitHeight = 812;

struct ScreenPx {
  int width = 0;
  int height = 0;
  bool ok = false;
};

// The primary screen's size in pixels; ok only where the system can tell (Windows).
ScreenPx primaryScreenPx();

// "1" when the screen holds the shell, else the shrink factor with three decimals, at least 0.5.
std::string computeFitScale(int width, int height);

// computeFitScale of the primary screen, "1" when its size is unknown.
std::string fitScale();

// Sets QT_SCALE_FACTOR to fitScale() unless it is already set to something. Must run before the
// application object exists.
void applyFitScale();

}  // namespace quibo::gui
