#pragma once

// The mesh screens' error and information dialogs, behind one seam so tests can see what would
// have been shown. Texts are shown as plain text: they may hold node names, OS errors and server
// answers.
#include <functional>
#include <string>

class QWidget;

namespace quibo::gui {

struct DialogPresenter {
  // An error dialog over parent (the main window when null).
  std::function<void(QWidget* parent, const std::string& text)> error;
  // An information dialog with a title.
  std::function<void(QWidget* parent, const std::string& title, const std::string& text)> info;
};

// The toolkit's message boxes, window-modal, on the GUI thread.
DialogPresenter NewDialogPresenter();

}  // namespace quibo::gui
