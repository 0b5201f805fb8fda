#pragma once

// How a generation judges whether the relay server still holds its session, the same in both
// engines. A silence is a drop-out of the link, to be ridden out, until the server is shown to
// have forgotten the session:
//
// - Keepalives every SessionPeriods::keepalive; more than `silence` without a control message
//   ends the generation (a server that never answers again).
// - Probing: once nothing at all has come from the server for `quiet`, a keepalive goes out every
//   `quiet_probe`, with or without tunnel data, from the generation's first second on. A live
//   server answers one as soon as the link carries it, and nothing is rebuilt.
// - Probes unanswered for `reregister_after` more: the registration is written again on the same
//   control socket (same proof, same session), then on the session's back-off, at most
//   `reregister_max` apart, while the server stays quiet. A server that never lost the session
//   answers it (an ACK, or a refusal saying the session is in use); one that restarted
//   acknowledges it and opens the tunnels again, which the engines heal as re-declarations.
//   Either way the generation carries on with its sockets.
// - A registration the server has not answered since the generation wrote it is repeated on the
//   same back-off until it is.
// - A refusal of the control socket (nothing listened on the server's port: Linux reports it,
//   Windows never does) that no datagram follows within `refused` ends the generation at once.
//
// Lives on the engine thread; stops when its owner stops it or goes.

#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/session_loop.h"
#include "protocol/control_link.h"

namespace quibo::protocol {

struct LivenessHooks {
  std::function<void()> keepalive;   // writes one keepalive
  std::function<void()> reregister;  // writes the registration (and what goes with it) again
  // The server is gone: "server timeout" (silence) or "connection refused". Called once.
  std::function<void(const char* reason)> gone;
};

class Liveness {
 public:
  Liveness(const Clock& clock, const SessionPeriods& periods, LivenessHooks hooks);
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  ~Liveness();

  // Starts the timers. lastControl: the last control message or the registration's write (the
  // silence counts from there; none: no silence limit until a message arrives); awaitingAnswer:
  // the registration was written and the server has not answered it yet.
  void Start(std::optional<Clock::Steady> lastControl, bool awaitingAnswer);
  void Stop();

  // A datagram from the server, tunnel data included. Called for every one: it only takes note.
  void Heard();
  // A control message from the server: the silence clock starts again.
  void ControlMessage();
  // The control socket reported a refusal.
  void Refused();

  // What an answer to the registration (ACK or refusal) answered.
  enum class Answer {
    First,   // the generation's registration, written once
    Repeat,  // the generation's registration, written again because it went unanswered
    Probe,   // a registration written again after the server fell quiet: it may have restarted
  };
  Answer Answered();

  // A registration written after the server fell quiet is waiting for its answer.
  bool ProbeOutstanding() const { return probeOutstanding_; }
  // Keepalives are going out every quiet_probe because nothing has come from the server.
  bool Probing() const { return probing_; }

  // What the timers do (public so that a test can step them on a clock of its own): the
  // keepalive tick with its silence check, the probe tick (notes what was heard, probes, starts
  // writing the registration again), the series timer's repeat and the refusal's verdict.
  void KeepaliveTick();
  void ProbeTick();
  void SeriesTick();
  void RefusalTick() { gone("connection refused"); }
  // The wait the series timer was last started with, and how often it was started; for a test
  // that plays the timers.
  std::chrono::milliseconds SeriesWait() const { return nextWait_; }
  int SeriesStarts() const { return seriesStarts_; }
  bool SeriesWaiting() const { return series_ != Series::None; }
  bool RefusalArmed() const { return refusalTimer_.isActive(); }

 private:
  enum class Series { None, Unanswered, Quiet };
  void startSeries(Series kind);
  void stopSeries();
  void reregister();
  void gone(const char* reason);

  const Clock& clock_;
  SessionPeriods periods_;
  LivenessHooks hooks_;
  QTimer keepaliveTimer_;
  QTimer probeTimer_;
  QTimer seriesTimer_;
  QTimer refusalTimer_;
  bool stopped_ = true;
  bool heard_ = false;
  std::optional<Clock::Steady> lastControl_;
  Clock::Steady lastHeard_;
  bool probing_ = false;
  Series series_ = Series::None;
  std::chrono::milliseconds nextWait_{0};
  int seriesStarts_ = 0;
  int seriesWrites_ = 0;  // registrations written again in the running series
  bool probeOutstanding_ = false;
};

// A generation's watch on its control link: keepalives go out on it and its refusals reach the
// watch. reregister writes the registration (and what goes with it) again; gone ends the
// generation. The caller starts it and tells it what it hears.
std::unique_ptr<Liveness> NewLiveness(ControlLink& link, const Clock& clock,
                                      const SessionPeriods& periods,
                                      std::function<void()> reregister,
                                      std::function<void(const char* reason)> gone);

}  // namespace quibo::protocol
