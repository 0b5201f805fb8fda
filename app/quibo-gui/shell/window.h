#pragma once

#include <memory>

class QApplication;
class QIcon;
class QMainWindow;
class QWidget;

namespace quibo::gui {

inline constexpr const char* kWindowTitle = "Quibo Relay";

// Names the application and gives it the Fusion style (the theme comes on top of it).
void SetupApplication(QApplication& app);

// The embedded 1024 x 1024 application icon.
QIcon applicationIcon();

// Once the window has painted for the first time, decodes the application icon on a thread of its
// own and sets it on the application. Decoding the large image takes about as long as building
// the whole window, and run side by side the two slow each other down (page faults of one
// process), so the window goes first.
void setApplicationIconAfterFirstPaint(QApplication& app, QWidget* window);

// The program's one window, titled and empty.
std::unique_ptr<QMainWindow> NewMainWindow();

}  // namespace quibo::gui
