#pragma once

// A background task's last references to window state go back to the GUI thread: the state may
// own widgets and timers (the mesh tab's keeper, say), and destroying those on the task's thread
// corrupts QApplication's widget list.

#include <memory>
#include <tuple>
#include <utility>

namespace quibo::gui {

// Any thread but the GUI thread: held is destroyed on the GUI thread, by its event loop or, if
// the application ends first, as the application ends. On the GUI thread itself, or with no
// application, it is destroyed when the last copy goes, as usual.
void dropHeldOnGuiThread(std::shared_ptr<void> held);

template <class... T>
void dropOnGuiThread(T&&... values) {
  dropHeldOnGuiThread(std::make_shared<std::tuple<std::decay_t<T>...>>(std::forward<T>(values)...));
}

}  // namespace quibo::gui
