#pragma once

// A background task's last references to window state go back to the GUI thread: the state may
// own widgets and timers (the mesh tab's keeper, say), and destroying those on the task's thread
// corrupts QApplication's widget list.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <tuple>
#include <utility>

namespace quibo::gui {

// Any thread: the values are destroyed on the GUI thread, later when called from another
// thread, at the end of the call on the GUI thread itself (or when there is no application).
template <class... T>
void dropOnGuiThread(T&&... values) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return;
  QMetaObject::invokeMethod(
      app, [held = std::make_tuple(std::forward<T>(values)...)] { (void)held; },
      Qt::QueuedConnection);
}

}  // namespace quibo::gui
