#include <QObject>
#include <QTimer>
#include <map>
#include <memory>

#include "sensormesh/link.h"

namespace quibo::sensormesh {
namespace {

// QTimers on the thread that made the loop; posted calls are queued to its anchor object,
// and Qt drops them once the anchor is gone.
class qtLinkLoop final : public LinkLoop {
 public:
  void Post(std::function<void()> fn) override {
    QMetaObject::invokeMethod(&anchor_, std::move(fn), Qt::QueuedConnection);
  }
  TimerID Every(std::chrono::nanoseconds period, std::function<void()> fn) override {
    return add(period, std::move(fn), false);
  }
  TimerID After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    return add(delay, std::move(fn), true);
  }
  void Reset(TimerID id, std::chrono::nanoseconds period) override {
    if (auto it = timers_.find(id); it != timers_.end()) it->second->start(ms(period));
  }
  void Stop(TimerID id) override {
    if (auto it = timers_.find(id); it != timers_.end()) {
      it->second->stop();
      // Deleted later: Stop may run inside this timer's own callback.
      it->second.release()->deleteLater();
      timers_.erase(it);
    }
  }

 private:
  static std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(d));
  }
  TimerID add(std::chrono::nanoseconds d, std::function<void()> fn, bool once) {
    const TimerID id = next_++;
    auto t = std::make_unique<QTimer>();
    t->setSingleShot(once);
    t->setTimerType(Qt::PreciseTimer);
    QObject::connect(t.get(), &QTimer::timeout, &anchor_, [this, id, fn = std::move(fn), once] {
      if (once) Stop(id);
      fn();
    });
    t->start(ms(d));
    timers_.emplace(id, std::move(t));
    return id;
  }

  QObject anchor_;
  std::map<TimerID, std::unique_ptr<QTimer>> timers_;
  TimerID next_ = 1;
};

}  // namespace

std::unique_ptr<LinkLoop> NewQtLinkLoop() { return std::make_unique<qtLinkLoop>(); }

}  // namespace quibo::sensormesh
