#pragma once

// What a generation learns about the relay server besides its silence, shared by both engines:
//
// RefusalWatch: the control socket reported a refusal (nothing listened on the server's port at
// that moment: the server went down or restarted, and a restarted server has forgotten the
// session). When no datagram from the server follows within the grace period, the generation
// is over; the caller ends it as it does for silence. Any datagram from the server clears it.
//
// RegisterRetry: the registration is written again while the server has not answered it, after
// the session's first back-off, doubling up to its maximum, so that a registration lost while
// the server was away is not left waiting for the silence limit.
//
// Both live on the engine thread and stop when their owner stops them or goes.

#include <QTimer>
#include <chrono>
#include <functional>

namespace quibo::protocol {

class RefusalWatch {
 public:
  // onRefused runs once per armed period, on the engine thread, from the watch's timer.
  RefusalWatch(std::chrono::milliseconds grace, std::function<void()> onRefused);
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;

  // A refusal on the control socket: arms the watch unless it is armed already.
  void Refused();
  // A datagram from the server: disarms it.
  void Heard();
  void Stop();
  bool Armed() const { return timer_.isActive(); }

 private:
  QTimer timer_;
  bool stopped_ = false;
};

class RegisterRetry {
 public:
  // resend writes the registration (and whatever belongs with it) once more.
  RegisterRetry(std::chrono::milliseconds first, std::chrono::milliseconds max,
                std::function<void()> resend);
  RegisterRetry(const RegisterRetry&) = delete;
  RegisterRetry& operator=(const RegisterRetry&) = delete;

  // The registration was just written: the first retry follows after the first back-off.
  void Start();
  // The server answered the registration (ACK or refusal): no more retries.
  void Answered();
  void Stop() { Answered(); }
  bool Waiting() const { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
  std::function<void()> resend_;
};

}  // namespace quibo::protocol
