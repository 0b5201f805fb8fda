#pragma once

// The way back to the GUI thread for background tasks: calls posted from any thread run there
// later, unless the window state is gone by then.

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace quibo::gui {

class Ui;

class guiPoster {
 public:
  // GUI thread: posts go to an anchor object (a child of the Ui, named name) from now on.
  void attach(Ui& ui, const char* name);
  // Any thread: runs fn(ui) on the GUI thread later; nothing once the Ui's children are gone.
  void post(std::function<void(Ui&)> fn) const;
  // Any thread: runs fn(ui) at once, under the poster's lock, while the Ui's children are there
  // (a store into one of the Ui's atomics from a background task). False once they are gone.
  bool now(const std::function<void(Ui&)>& fn) const;

 private:
  struct target {
    std::mutex mu;
    Ui* ui = nullptr;           // guarded by mu
    QObject* anchor = nullptr;  // guarded by mu
  };
  std::shared_ptr<target> t_ = std::make_shared<target>();
};

}  // namespace quibo::gui
