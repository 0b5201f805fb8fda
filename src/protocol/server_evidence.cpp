#include "protocol/server_evidence.h"

#include <algorithm>

namespace quibo::protocol {

RefusalWatch::RefusalWatch(std::chrono::milliseconds grace, std::function<void()> onRefused) {
  timer_.setSingleShot(true);
  timer_.setInterval(grace);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this, fn = std::move(onRefused)] {
    if (!stopped_ && fn) fn();
  });
}

void RefusalWatch::Refused() {
  if (stopped_ || timer_.isActive()) return;
  timer_.start();
}

void RefusalWatch::Heard() { timer_.stop(); }

void RefusalWatch::Stop() {
  stopped_ = true;
  timer_.stop();
}

RegisterRetry::RegisterRetry(std::chrono::milliseconds first, std::chrono::milliseconds max,
                             std::function<void()> resend)
    : first_(first), max_(std::max(first, max)), next_(first), resend_(std::move(resend)) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
    next_ = std::min(next_ * 2, max_);
    timer_.start(next_);  // before the write: a write that ends the generation stops it
    if (resend_) resend_();
  });
}

void RegisterRetry::Start() {
  next_ = first_;
  timer_.start(next_);
}

void RegisterRetry::Answered() { timer_.stop(); }

}  // namespace quibo::protocol
