/*
 * Builds the presenter whose two functions open Qt message boxes without blocking the caller.
 */
#include "quibo-gui/mesh/dialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace quibo::gui {

namespace {

void show(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
          const std::string& text) {
  // Can still be null when no window is active; the box is then application-modal.
  if (!parent) parent = QApplication::activeWindow();
  auto* box = new QMessageBox(icon, QString::fromStdString(title), QString::fromStdString(text),
                              QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  // open() returns at once, so the box lives on the heap and frees itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  box->open();
}

}  // namespace

DialogPresenter NewDialogPresenter() {
  DialogPresenter d;
  d.error = [](QWidget* parent, const std::string& text) {
    show(parent, QMessageBox::Critical, "Error", text);
  };
  d.info = [](QWidget* parent, const std::string& title, const std::string& text) {
    show(parent, QMessageBox::Information, title, text);
  };
  return d;
}

}  // namespace quibo::gui
