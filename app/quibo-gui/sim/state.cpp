// The tab's state record and its threads.
#include <QThread>
#include <utility>

#include "quibo-gui/kit/guidrop.h"
#include "quibo-gui/shell/ui.h"
#include "quibo-gui/sim/sim.h"

namespace quibo::gui {

void SimState::attach(Ui& u) { poster.attach(u, "simPoster"); }

void SimState::post(std::function<void(Ui&)> fn) { poster.post(std::move(fn)); }

void SimState::launch(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    ++threads;
  }
  QThread* t = QThread::create([this, keep = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    {
      std::lock_guard lock(mu);
      --threads;
      idle.notify_all();
    }
    dropOnGuiThread(std::move(keep), std::move(fn));
  });
  // Deleted on the GUI thread once finished (the destructor waits out the thread's last steps).
  QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
}

void SimState::stopAll() {
  // Later starts get a fresh root.
  ScopePtr old = std::exchange(root, Scope::NewRoot());
  old->Cancel();
  std::unique_lock lock(mu);
  idle.wait(lock, [this] { return threads == 0; });
}

void installSim(Ui& ui, SimOptions opts) {
  auto st = std::make_shared<SimState>();
  st->opts = std::move(opts);
  st->ownSenders = ui.ownSenders;
  st->attach(ui);
  ui.sim = st;
  ui.hooks.simColumn = simColumn;
}

void stopSimTasks(Ui& ui) {
  if (ui.sim) ui.sim->stopAll();
}

QString udpURL(const std::string& addr) { return QString::fromStdString("udp://" + addr); }

}  // namespace quibo::gui
