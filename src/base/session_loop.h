#pragma once

// The connection-generation loop that both engines run: attempts with a doubling back-off, one
// generation at a time, a pause between generations, the goodbye when the session is stopped
// during a generation. All of it is one state machine on the calling thread's event loop.
//
// The engine fills in one attempt (resolve, build, connect, register) and the generation object;
// the loop decides what follows each outcome:
//   Running        the generation runs until its scope ends; then "reconnecting" and the pause,
//                  and the next attempt starts with the first back-off again
//   CreateFailed   fatal at the session's first attempt (Start returns the error), else one more
//                  failed connection attempt
//   ConnectFailed  wait, then double the wait up to the maximum
//   RegisterFailed wait, keeping the wait

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/scope.h"

namespace quibo {

// The fixed periods both engines share. Only tests change them.
struct SessionPeriods {
  std::chrono::milliseconds keepalive{5000};        // keepalive tick and silence check
  std::chrono::milliseconds silence{30000};         // more than this without a message ends it
  // A refusal of the control socket that no datagram from the server follows within this ends
  // the generation as silence does: the server went away and forgot the session. 0: refusals
  // are not acted on, as on Windows, where the control socket never reports one.
  std::chrono::milliseconds refused{2000};
  // Nothing heard from the server for `quiet`: a keepalive every `quiet_probe` while it stays
  // so. Probes unanswered for `reregister_after` more: the registration is written again on the
  // same socket, then on the back-off below, until the server says anything.
  std::chrono::milliseconds quiet{1000};
  std::chrono::milliseconds quiet_probe{500};
  std::chrono::milliseconds reregister_after{3000};
  // Registrations written again within a generation follow the back-off below, but wait at most
  // this long between two: a server back from an outage is found within seconds.
  std::chrono::milliseconds reregister_max{2000};
  std::chrono::milliseconds first_backoff{1000};    // first retry wait
  std::chrono::milliseconds max_backoff{30000};     // the retry wait doubles up to this
  std::chrono::milliseconds reconnect_pause{1000};  // pause after a generation ended
  std::chrono::milliseconds reregister{200};        // gap between tunnel re-registration writes
  std::chrono::milliseconds status_emit{1000};      // status snapshot to OnStatus
};

// One connection generation as the loop sees it. Lives on the engine thread.
class SessionGeneration {
 public:
  virtual ~SessionGeneration() = default;
  // Installed by the loop before Run; the generation calls it once, on the engine thread, after
  // its scope has ended (silence, watchdog, session stop).
  virtual void SetOnEnded(std::function<void()> fn) = 0;
  // Starts the generation's tasks and returns at once.
  virtual void Run() = 0;
  // The goodbye, when the session is stopped while this generation runs. Failures are ignored.
  virtual void SendBye() = 0;
  // Cancels the generation and closes its sockets. Safe to repeat.
  virtual void Close() = 0;
  // Why the generation ended by itself (silence, watchdog), in a few lower-case words; empty
  // when it did not say.
  virtual std::string EndReason() const { return {}; }
};

// What both generations do when their scope ends: close, then call the loop's end callback
// once. Armed at the end of the generation's constructor; disarmed first in its destructor, so
// that neither its own teardown nor a hook queued from another thread reaches a dead object.
class GenerationEnd {
 public:
  GenerationEnd() = default;
  ~GenerationEnd() { Disarm(); }
  GenerationEnd(const GenerationEnd&) = delete;
  GenerationEnd& operator=(const GenerationEnd&) = delete;

  void Arm(const ScopePtr& scope, std::function<void()> close);
  void SetOnEnded(std::function<void()> fn) { onEnded_ = std::move(fn); }
  void Disarm();

 private:
  ScopePtr scope_;
  Scope::HookID hook_ = 0;
  std::function<void()> close_;
  std::function<void()> onEnded_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct AttemptOutcome {
  enum class Kind { Running, CreateFailed, ConnectFailed, RegisterFailed };

  static AttemptOutcome Running(std::unique_ptr<SessionGeneration> g);
  // fatal: returned by the session when this is its first attempt; retry: logged otherwise.
  static AttemptOutcome CreateFailed(Error fatal, Error retry);
  // g, when given, is closed and deleted by the loop.
  static AttemptOutcome ConnectFailed(Error err, std::unique_ptr<SessionGeneration> g = nullptr);
  static AttemptOutcome RegisterFailed(Error err, std::unique_ptr<SessionGeneration> g = nullptr);

  Kind kind = Kind::ConnectFailed;
  std::unique_ptr<SessionGeneration> generation;
  Error error;
  Error retry;
};

using AttemptDone = std::function<void(AttemptOutcome)>;

// The loop's log lines; the engine formats them ("Connect failed: %v, retrying in %v",
// "Register failed: %v", "Reconnecting in %v...").
struct SessionLog {
  std::function<void(const Error& err, std::chrono::milliseconds wait)> connectFailed;
  std::function<void(const Error& err)> registerFailed;
  std::function<void(std::chrono::milliseconds pause)> reconnecting;
};

struct SessionHooks {
  // One attempt under the session scope. Calls done exactly once on the engine thread, possibly
  // before returning; a done that arrives after the session ended only deletes the generation.
  std::function<void(const ScopePtr& session, AttemptDone done)> attempt;
  SessionLog log;
  // Between attempts and generations no generation hands out status: the loop calls this on
  // entering each wait, with why it waits, and again every periods.status_emit until the next
  // attempt begins. Engine thread.
  std::function<void(const std::string& reason)> waiting;
};

// Runs the session on the calling thread until scope is cancelled (no error) or until the first
// attempt reports CreateFailed (its fatal error). A generation's scope must be a child of scope.
Result<void> RunSession(const ScopePtr& scope, const SessionPeriods& periods, SessionHooks hooks);

}  // namespace quibo
