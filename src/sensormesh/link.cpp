/*
 * Runs the link to the companion radio on its loop's thread. Starting a link claims a process-wide
 * flag, hooks the outbound queue, queues the handshake and sets the poll and advert timers.
 * Commands, including those from the timers, go through the queue, and the writer takes them out
 * one at a time. Callbacks hold weak references to the shared state and do nothing once the link
 * has ended. Ending detaches the queue hook and stops the timers before another link may start.
 */
#include "sensormesh/link.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "sensormesh/log.h"

namespace quibo::sensormesh {
namespace {

// Claimed in StartLink and released as the last step of end().
std::atomic<bool> linkRunning{false};

// The view points into k and must not outlive it.
std::string_view keyPrefix(const NodeKey& k) { return AsText(ByteView(k.data(), 3)); }

// The queue's wake-up hook outlives nothing: it posts to the loop only while the link runs.
struct wakeTarget {
  // Guards both fields below. The hook takes it on whichever thread pushes a command, and end()
  // takes it to clear them.
  std::mutex mu;
  LinkLoop* loop = nullptr;
  std::function<void()> drain;
};

}  // namespace

// The value itself is not interpreted: "0" also turns host drive on.
bool hostDriveFromEnv() {
  const char* v = std::getenv("QUIBO_MESH_HOST_DRIVE");
  return v != nullptr && *v != '\0';
}

// These flags have no lock, so drain, the timer callbacks, write completions and end() must run on
// the link's thread.
struct Link::state : std::enable_shared_from_this<Link::state> {
  LinkConfig cfg;
  bool ended = false;
  // True from taking a command until its completion; this keeps a wake-up from starting a second
  // write in between.
  bool writing = false;
  // Set by a failed write and not cleared again; commands still queued stay there.
  bool writerStopped = false;
  bool polling = false;   // a host-driven poll is still sending its staggered requests
  bool warnedNoAllowList = false;
  std::chrono::nanoseconds period{};
  // A staggerTimer of 0 means no pause is pending.
  LinkLoop::TimerID pollTimer = 0, advertTimer = 0, staggerTimer = 0;
  std::shared_ptr<wakeTarget> wake = std::make_shared<wakeTarget>();

  // The push result is ignored: a command that finds the queue full is dropped and the caller
  // carries on.
  void post(Bytes cmd) { cfg.Queue->TryPush(std::move(cmd)); }
  std::int64_t unixNow() const { return cfg.Clk->WallNanos() / 1'000'000'000; }

  // Writes queued commands one at a time, each after the previous one completed. A write that
  // completes inside Write (serial) continues this loop; a later completion (BLE) calls drain.
  void drain() {
    while (!ended && !writing && !writerStopped) {
      auto cmd = cfg.Queue->TryPop();
      if (!cmd) return;
      writing = true;
      // These two flags tell a completion inside Write from a later one. They are shared because a
      // later completion runs after this call of drain has returned.
      auto inCall = std::make_shared<bool>(true);
      auto inline_ = std::make_shared<bool>(false);
      std::weak_ptr<state> weak = weak_from_this();
      // The command is a local of this loop, so a writer that completes later must keep its own
      // copy of the bytes.
      cfg.Write(*cmd, [weak, inCall, inline_](Result<void> r) {
        auto s = weak.lock();
        if (!s || s->ended) return;
        s->writing = false;
        if (!r) {
          s->writerStopped = true;
          // The handler may destroy the Link; the local reference s keeps the state alive until
          // this callback returns.
          if (s->cfg.OnWriteError) s->cfg.OnWriteError(r.error());
          return;
        }
        // Calling drain here instead would nest one call deeper for each queued command.
        if (*inCall) {
          *inline_ = true;
        } else {
          s->drain();
        }
      });
      *inCall = false;
      // Reached with the flag unset when the write is still pending or has failed; a pending one
      // resumes draining from its completion.
      if (!*inline_) return;
    }
  }

  void onAdvert() { post(cmdSelfAdvert(false)); }

  void onPoll() {
    if (ended || polling) return;  // a tick during a host-driven poll's pauses is skipped
    post(cmdSetDeviceTime(unixNow()));
    // Read before the contact refresh is even queued, so nodes that refresh brings in wait for a
    // later poll.
    auto targets = cfg.M->PollTargets();
    tlog("debug", "poll", "refresh contacts + self-telemetry; polling %d node(s)", targets.size());
    post(cmdGetContacts());
    post(cmdSendSelfTelemetryReq());
    if (!cfg.HostDrive) {
      finishPoll();
      return;
    }
    // With seven eligible targets the six pauses take 9 s, longer than the default 8 s period, so
    // the tick at 8 s is skipped and the one at 16 s polls again.
    polling = true;
    std::weak_ptr<state> weak = weak_from_this();
    auto stagger = [weak](std::function<void(bool)> resume) {
      auto s = weak.lock();
      if (!s || s->ended) return;
      s->staggerTimer = s->cfg.Loop->After(pollStagger, [weak, resume] {
        auto s2 = weak.lock();
        if (!s2 || s2->ended) return;  // the link ended during the pause: nothing more is sent
        s2->staggerTimer = 0;
        resume(true);
      });
    };
    emitTelemetryReqs(
        targets, [weak](Bytes b) { if (auto s = weak.lock()) s->post(std::move(b)); }, stagger,
        [weak, targets](bool ok) {
          auto s = weak.lock();
          if (!s || s->ended || !ok) return;
          s->logins(targets);
          s->finishPoll();
        });
  }

  // Logins go only to nodes on the allow-list, with the current secret.
  void logins(const std::vector<PollTarget>& targets) {
    // Fetched at each host-driven poll, so a changed list takes effect without restarting the
    // link.
    const auto allow = LoginAllowList();
    for (const auto& t : targets) {
      if (t.IsSensor || t.LoggedIn) continue;
      const std::string id = prefixHex(t.Key.data());
      if (std::find(allow.begin(), allow.end(), id) == allow.end()) {
        if (allow.empty() && !warnedNoAllowList) {
          warnedNoAllowList = true;
          tlog("warn", "poll", "no login allow-list set: not logging in to any node");
        }
        continue;
      }
      tlog("debug", "poll", "node %x: server, not logged in → login", keyPrefix(t.Key));
      post(cmdSendLogin(t.Key, LoginPassword()));
    }
  }

  void finishPoll() {
    polling = false;
    const auto p = PollInterval();
    // Reset counts from now, so it is called just for a changed period. After a change from 8 s to
    // 30 s, the tick already due still comes at the old pace, and the next follows 30 s after that
    // poll finishes.
    if (p != period) {
      period = p;
      cfg.Loop->Reset(pollTimer, period);
    }
  }

  void end() {
    if (ended) return;
    ended = true;
    {
      // Waits for a hook call in progress; afterwards a late one finds no loop and posts nothing.
      std::lock_guard lock(wake->mu);
      wake->loop = nullptr;
      wake->drain = nullptr;
    }
    cfg.Queue->SetWakeup(nullptr);
    cfg.Loop->Stop(pollTimer);
    cfg.Loop->Stop(advertTimer);
    if (staggerTimer != 0) cfg.Loop->Stop(staggerTimer);
    // Must stay last: a link started earlier could have its new wake-up hook cleared by this one.
    linkRunning = false;
  }
};

Link::~Link() { s_->end(); }

void emitTelemetryReqs(std::vector<PollTarget> targets, std::function<void(Bytes)> send,
                       StaggerFunc stagger, std::function<void(bool)> finished) {
  struct run {
    std::vector<PollTarget> targets;
    std::function<void(Bytes)> send;
    StaggerFunc stagger;
    std::function<void(bool)> finished;
    std::size_t next = 0;
    bool first = true;
  };
  auto r = std::make_shared<run>(run{std::move(targets), std::move(send), std::move(stagger),
                                     std::move(finished)});
  // step(r) sends the next eligible request, pausing before every one but the first.
  auto step = std::make_shared<std::function<void()>>();
  *step = [r, weakStep = std::weak_ptr<std::function<void()>>(step)] {
    // For a sensor, a server not logged in and a server logged in, the first request goes out at
    // once, the second target is skipped and the third follows after one pause. With no eligible
    // target, finished(true) is called immediately.
    while (r->next < r->targets.size()) {
      const PollTarget t = r->targets[r->next];
      if (!t.IsSensor && !t.LoggedIn) {
        ++r->next;
        continue;
      }
      auto sendOne = [r, t] {
        ++r->next;
        tlog("debug", "poll",
             t.IsSensor ? "node %x: sensor → telemetry-req (no login)"
                        : "node %x: server, logged in → telemetry-req",
             keyPrefix(t.Key));
        r->send(cmdSendTelemetryReq(t.Key));
      };
      if (r->first) {
        r->first = false;
        sendOne();
        continue;
      }
      // The stored function holds itself weakly, as a strong reference would be a cycle that is
      // never freed. During a pause the resume callback owns it instead.
      auto self = weakStep.lock();
      r->stagger([r, sendOne, self](bool ok) {
        if (!ok) {
          r->finished(false);
          return;
        }
        sendOne();
        (*self)();
      });
      return;
    }
    r->finished(true);
  };
  (*step)();
}

Result<std::unique_ptr<Link>> StartLink(LinkConfig cfg) {
  bool expected = false;
  if (!linkRunning.compare_exchange_strong(expected, true)) return ErrLinkRunning;
  auto s = std::make_shared<Link::state>();
  s->cfg = std::move(cfg);
  // From here on, leaving early destroys the Link, whose destructor releases the running flag.
  std::unique_ptr<Link> link(new Link(s));

  // Writer: the queue's hook wakes it on the link's thread.
  std::weak_ptr<Link::state> weak = s;
  {
    std::lock_guard lock(s->wake->mu);
    s->wake->loop = s->cfg.Loop;
    s->wake->drain = [weak] {
      if (auto st = weak.lock()) st->drain();
    };
  }
  s->cfg.Queue->SetWakeup([w = s->wake] {
    std::lock_guard lock(w->mu);
    if (w->loop != nullptr) w->loop->Post(w->drain);
  });
  // Commands queued before the hook was set woke nobody, so the first drain is requested
  // explicitly.
  s->cfg.Loop->Post([weak] {
    if (auto st = weak.lock()) st->drain();
  });

  s->post(cmdAppStart(appNameLink));
  s->post(cmdSetDeviceTime(s->unixNow()));
  // The mask is 16 | 4 = 20.
  s->post(cmdSetAutoadd(autoAddSensor | autoAddRepeater));
  s->post(cmdSelfAdvert(true));
  s->post(cmdDeviceQuery());
  s->post(cmdGetContacts());
  s->post(cmdGetBattery());
  tlog("debug", "link",
       "handshake sent (app-start, set-time, set-autoadd[sensor|repeater], device-query, "
       "get-contacts, battery)");

  s->period = PollInterval();
  s->pollTimer = s->cfg.Loop->Every(s->period, [weak] {
    if (auto st = weak.lock()) st->onPoll();
  });
  s->advertTimer = s->cfg.Loop->Every(gatewayAdvertInterval, [weak] {
    if (auto st = weak.lock()) st->onAdvert();
  });
  return link;
}

}  // namespace quibo::sensormesh
