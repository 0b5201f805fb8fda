// The SD-card import card's background tasks.
#include <QThread>

#include "quibo-gui/kit/guidrop.h"
#include "quibo-gui/mesh/sd_import.h"

namespace quibo::gui {

void SDImportTasks::run(std::function<void()> fn) {
  running.add();
  // A thread per task: a cloud call blocks its thread for up to a minute, and a large file
  // read for longer.
  QThread* t = QThread::create([keep = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    keep->running.done();
    dropOnGuiThread(std::move(keep), std::move(fn));
  });
  t->setObjectName(QStringLiteral("sdImport"));
  QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
}

void SDImportTasks::stopAll() {
  root->Cancel();
  running.waitNone();
}

}  // namespace quibo::gui
