#pragma once

#include <memory>

class QApplication;
class QMainWindow;

namespace quibo::gui {

inline constexpr const char* kWindowTitle = "Quibo Relay";

// Applies the application-wide look (Fusion style).
void SetupApplication(QApplication& app);

// The program's one window.
std::unique_ptr<QMainWindow> NewMainWindow();

}  // namespace quibo::gui
