#include "quibo-gui/kit/guidrop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <mutex>
#include <vector>

namespace quibo::gui {
namespace {

// What waits for the GUI thread lives here, not in the queued call: the application deletes
// the calls still queued at its end while it holds its posted-event lock, and a widget
// destroyed then asks for that same lock (the process hangs).
struct heldValues {
  std::mutex mu;
  std::vector<std::shared_ptr<void>> values;
  QCoreApplication* routineFor = nullptr;  // the application whose end drains them
};

// Never destroyed: a task can still hand its values over while the process exits.
heldValues& held() {
  static heldValues* h = new heldValues;
  return *h;
}

void destroyHeld() {
  std::vector<std::shared_ptr<void>> out;
  {
    std::lock_guard lock(held().mu);
    out.swap(held().values);
  }
  out.clear();  // outside the lock: a destructor may hand over values of its own
}

}  // namespace

void dropHeldOnGuiThread(std::shared_ptr<void> value) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return;
  {
    std::lock_guard lock(held().mu);
    held().values.push_back(std::move(value));
    if (held().routineFor != app) {
      held().routineFor = app;
      // Called on the GUI thread as the application ends, before it drops its queued calls.
      qAddPostRoutine(destroyHeld);
    }
  }
  QMetaObject::invokeMethod(app, &destroyHeld, Qt::QueuedConnection);
}

}  // namespace quibo::gui
