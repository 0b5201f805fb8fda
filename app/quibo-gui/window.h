#pragma once

#include <memory>

class QApplication;
class QIcon;
class QMainWindow;

namespace quibo::gui {

inline constexpr const char* kWindowTitle = "Quibo Relay";

// Names the application and gives it the Fusion style (the theme comes on top of it).
void SetupApplication(QApplication& app);

// The embedded 1024 x 1024 application icon.
QIcon applicationIcon();

// Decodes the application icon on a thread of its own and sets it on the application when it is
// ready. Decoding the large image takes about as long as building the whole window, so the two
// run side by side.
void setApplicationIconSoon(QApplication& app);

// The program's one window, titled and empty.
std::unique_ptr<QMainWindow> NewMainWindow();

}  // namespace quibo::gui
