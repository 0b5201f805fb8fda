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
// QuietWatch: a restart so quick that no refusal is met. The restarted server has forgotten the
// session and drops what it gets, so a session that was carrying tunnel data hears nothing at
// all. Once the server has been quiet for a while although tunnel data went one way or the
// other, the watch writes keepalives as probes; when none of them is answered within the grace
// period, the generation is over. A server that answers keepalives does so at once, so only a
// server that has answered one in this generation is watched, and the grace grows with the
// round trips its answers took: a slow link is not taken for a restarted server.
//
// All three live on the engine thread and stop when their owner stops them or goes.

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"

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
  // Registrations written again since Start: the server may have lost what came before them.
  int Resends() const { return resends_; }

 private:
  QTimer timer_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
  int resends_ = 0;
  std::function<void()> resend_;
};

struct QuietPeriods {
  std::chrono::milliseconds quiet;  // nothing heard for this long, with traffic: probe
  std::chrono::milliseconds probe;  // the watch's tick and the gap between probes
  std::chrono::milliseconds grace;  // probes unanswered for this long end the generation
};

class QuietWatch {
 public:
  // traffic: the tunnel bytes the session has carried so far, both ways; probe writes one
  // keepalive; onSilent runs once, on the engine thread, from the watch's timer.
  QuietWatch(const Clock& clock, QuietPeriods periods, std::function<std::uint64_t()> traffic,
             std::function<void()> probe, std::function<void()> onSilent);
  QuietWatch(const QuietWatch&) = delete;
  QuietWatch& operator=(const QuietWatch&) = delete;

  // A datagram from the server. Called for every one: it only takes note.
  void Heard() { heard_ = true; }
  // The regular keepalive was written, and the server's answer to one arrived.
  void KeepaliveSent();
  void KeepaliveAnswered();
  void Stop();

  // What the watch's timer does every probe period (public so that a test can step it): notes
  // what was heard and carried since the last check, starts probing, probes, or gives up.
  void Check();

  bool Probing() const { return probingSince_.has_value(); }
  // How long probes may go unanswered: the grace, or three of the longest round trip seen.
  std::chrono::milliseconds Grace() const;

 private:
  void sendProbe();

  const Clock& clock_;
  QuietPeriods periods_;
  std::function<std::uint64_t()> traffic_;
  std::function<void()> probe_;
  std::function<void()> onSilent_;
  QTimer timer_;
  bool stopped_ = false;
  bool heard_ = false;
  bool answersKeepalives_ = false;
  Clock::Steady lastHeard_;       // the tick that found a datagram heard since the one before
  std::uint64_t lastTraffic_ = 0;
  std::optional<Clock::Steady> trafficAt_;  // the last tick that found tunnel data carried
  std::optional<Clock::Steady> probingSince_;
  int outstanding_ = 0;  // keepalives written since the last answer
  Clock::Steady keepaliveAt_;
  std::chrono::milliseconds longestRoundTrip_{0};
};

}  // namespace quibo::protocol
