#include "quibo-gui/shell/poster.h"

#include <QMetaObject>
#include <QObject>

#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void guiPoster::attach(Ui& u, const char* name) {
  auto* a = new QObject(&u);
  a->setObjectName(QString::fromLatin1(name));
  {
    std::lock_guard lock(t_->mu);
    t_->ui = &u;
    t_->anchor = a;
  }
  // The window state goes with its children: from then on nothing is delivered. The poster's
  // owner may already be gone by then (the Ui drops its references before its children).
  std::weak_ptr<target> weak = t_;
  QObject::connect(a, &QObject::destroyed, [weak] {
    if (std::shared_ptr<target> t = weak.lock()) {
      std::lock_guard lock(t->mu);
      t->ui = nullptr;
      t->anchor = nullptr;
    }
  });
}

void guiPoster::post(std::function<void(Ui&)> fn) const {
  std::lock_guard lock(t_->mu);
  if (!t_->anchor) return;
  Ui* ui = t_->ui;
  QMetaObject::invokeMethod(
      t_->anchor, [ui, fn = std::move(fn)] { fn(*ui); }, Qt::QueuedConnection);
}

bool guiPoster::now(const std::function<void(Ui&)>& fn) const {
  std::lock_guard lock(t_->mu);
  if (!t_->anchor) return false;
  fn(*t_->ui);
  return true;
}

}  // namespace quibo::gui
