#pragma once

// The transport-neutral link to the companion radio: the writer that drains the outbound queue
// into the radio, the handshake, and the poll loop. It runs on the link's own thread; the
// transports (serial here, BLE in bletransport) give it a write function and a LinkLoop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "sensormesh/commands.h"
#include "sensormesh/model.h"

namespace quibo::sensormesh {

inline constexpr ErrorSentinel ErrLinkRunning{"sensormesh: a link is already running"};

inline constexpr std::chrono::seconds gatewayAdvertInterval{10};
inline constexpr std::chrono::milliseconds pollStagger{1500};

// What the link's tasks run on: calls posted to the link's thread and timers there. The program
// uses NewQtLinkLoop (QTimers on the calling thread); tests step a fake one.
class LinkLoop {
 public:
  using TimerID = std::uint64_t;
  virtual ~LinkLoop() = default;
  // From any thread: runs fn on the link's thread (never after the loop is gone).
  virtual void Post(std::function<void()> fn) = 0;
  virtual TimerID Every(std::chrono::nanoseconds period, std::function<void()> fn) = 0;
  virtual TimerID After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Restarts a repeating timer: its next tick comes one new period from now.
  virtual void Reset(TimerID id, std::chrono::nanoseconds period) = 0;
  virtual void Stop(TimerID id) = 0;
};

std::unique_ptr<LinkLoop> NewQtLinkLoop();

// Writes one command; done runs once, possibly before Write returns, with the write's result.
using WriteFunc = std::function<void(const Bytes& cmd, std::function<void(Result<void>)> done)>;

struct LinkConfig {
  WriteFunc Write;
  Model* M = nullptr;
  LinkLoop* Loop = nullptr;
  const Clock* Clk = &SystemClock();
  BoundedQueue<Bytes>* Queue = &outbound();
  // Also request telemetry from other nodes and log in to allowed ones. Default: the
  // environment variable QUIBO_MESH_HOST_DRIVE is set and not empty when the link starts.
  bool HostDrive = false;
  // Called once, on the link's thread, when a write fails: the link must end.
  std::function<void(const Error&)> OnWriteError;
};

// True when QUIBO_MESH_HOST_DRIVE is set and not empty.
bool hostDriveFromEnv();

// A running link. Destroying it (on the link's thread) ends the writer and the poll loop,
// clears the queue's wake-up hook and lets another link start.
class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  struct state;

 private:
  friend Result<std::unique_ptr<Link>> StartLink(LinkConfig cfg);
  explicit Link(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// Starts the writer, posts the handshake and starts the poll loop; fails with ErrLinkRunning
// while another link runs in the process.
Result<std::unique_ptr<Link>> StartLink(LinkConfig cfg);
inline Result<std::unique_ptr<Link>> startLink(LinkConfig cfg) { return StartLink(std::move(cfg)); }

// Staggered telemetry requests of one host-driven poll, for the targets that are sensors or
// logged in: send for the first at once, then each after stagger answers true. finished(false)
// when stagger answered false (the link ended), else finished(true) after the last.
using StaggerFunc = std::function<void(std::function<void(bool)> resume)>;
void emitTelemetryReqs(std::vector<PollTarget> targets, std::function<void(Bytes)> send,
                       StaggerFunc stagger, std::function<void(bool)> finished);

}  // namespace quibo::sensormesh
