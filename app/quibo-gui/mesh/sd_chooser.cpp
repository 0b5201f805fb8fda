// The file-open dialog behind the SD-card import card's FileChooser.
#include <QFileDialog>

#include "quibo-gui/mesh/sd_import.h"

namespace quibo::gui {

// Each call opens its own dialog and returns at once. The answer comes later through done: the
// chosen path, or an empty string when the dialog is cancelled.
FileChooser NewFileChooser() {
  return [](QWidget* parent, std::function<void(Result<std::string>)> done) {
    auto* d = new QFileDialog(parent);
    d->setObjectName(QStringLiteral("sdFileDialog"));
    // The dialog deletes itself when closed, so nobody has to keep the pointer.
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setAcceptMode(QFileDialog::AcceptOpen);
    d->setFileMode(QFileDialog::ExistingFile);
    d->setWindowModality(Qt::WindowModal);
    // Exactly one answer, whichever way the dialog ends.
    auto once = std::make_shared<std::function<void(Result<std::string>)>>(std::move(done));
    auto answer = [once](std::string path) {
      if (!*once) return;
      // The callback is moved out and the shared slot cleared before the call, so a second signal,
      // even one raised inside the callback, finds nothing to run.
      auto fn = std::move(*once);
      *once = nullptr;
      fn(std::move(path));
    };
    QObject::connect(d, &QFileDialog::fileSelected, d,
                     [answer](const QString& file) { answer(file.toStdString()); });
    QObject::connect(d, &QDialog::rejected, d, [answer] { answer(std::string()); });
    d->open();
  };
}

}  // namespace quibo::gui
