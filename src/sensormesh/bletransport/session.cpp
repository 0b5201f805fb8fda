/*
 * Keeps a BLE link to one gateway going and scans for gateways. A session enables the adapter,
 * then a conn steps through connect, service, characteristics and subscription, where the
 * completion of one step starts the next. A failed step, a fault or a drop goes through conn::end
 * to connectionEnded, which arms a back-off timer for a new conn, or finishes if Stop was called.
 * Callbacks hold a weak pointer to their conn and have no effect once it is gone or done.
 */
#include <algorithm>
#include <exception>

#include "sensormesh/bletransport/bletransport.h"
#include "clilog/format.h"
#include "sensormesh/commands.h"
#include "sensormesh/log.h"

namespace quibo::bletransport {

using clilog::Errorf;
using sensormesh::tlog;

// Three polls without a frame count as a dead link, subject to a floor. An 8 s poll gives 24 s, or
// the floor if that is longer.
std::chrono::nanoseconds BLELivenessTimeout() {
  const auto three = 3 * sensormesh::PollInterval();
  return three > bleLivenessFloor ? three : std::chrono::nanoseconds(bleLivenessFloor);
}

// Strips the serial header (start byte and two length bytes), so the BLE write carries the bare
// payload: 3C 01 00 14 becomes 14. Commands without the start byte pass unchanged.
Bytes bleFramePayload(const Bytes& cmd) {
  if (cmd.size() > 2 && cmd[0] == sensormesh::FrameStartOut) return Bytes(cmd.begin() + 3, cmd.end());
  return cmd;
}

// The first result is kept: later calls return it without touching the adapter, even after a
// failure or with another central. The lock is held across central.Enable(), so a concurrent
// caller waits for that result.
Result<void> AdapterEnabler::Enable(BleCentral& central) {
  std::lock_guard lock(mu_);
  if (!done_) {
    done_ = true;
    auto r = central.Enable();
    if (!r) err_ = r.error();
  }
  if (err_) return *err_;
  return {};
}

AdapterEnabler& processAdapter() {
  static AdapterEnabler a;
  return a;
}

// One connection: connect, discover, subscribe, then the mesh link until it drops or stops.
struct BleSession::conn : std::enable_shared_from_this<BleSession::conn> {
  BleSession* s = nullptr;
  bool done = false;
  bool dropPosted = false;
  bool warnedQuiet = false;
  sensormesh::LinkLoop::TimerID watchdog = 0;
  std::unique_ptr<sensormesh::Link> link;

  BleCentral& central() { return *s->env_.Central; }
  const std::string& id() const { return s->peer_.ID; }

  // Runs one step of the connection; a fault inside ends the connection instead of the program.
  template <typename Fn>
  void guarded(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      end(Errorf("BLE session to %s faulted (likely a failed/stale pairing — re-pair the gateway): %v",
                 id(), std::string(e.what())));
    } catch (...) {
      end(Errorf("BLE session to %s faulted (likely a failed/stale pairing — re-pair the gateway): %v",
                 id(), "unknown fault"));
    }
  }

  // The one-slot dropped notice: further notices are discarded.
  void postDropped() {
    if (done || dropPosted) return;
    dropPosted = true;
    std::weak_ptr<conn> weak = shared_from_this();
    // Posting lets the current callback return first: end() destroys the link, and a failed write
    // still has to call its completion after this notice.
    s->env_.Loop->Post([weak] {
      if (auto c = weak.lock()) c->end(Errorf("BLE link to %s dropped", c->id()));
    });
  }

  void end(Result<void> r) {
    if (done) return;
    // Set before the teardown, so a callback fired by Disconnect() finds the connection done.
    done = true;
    link.reset();
    if (watchdog != 0) s->env_.Loop->Stop(watchdog);
    watchdog = 0;
    // The handler is removed first, so that our own disconnect is not reported as a drop.
    central().SetConnectionHandler(nullptr);
    central().Disconnect();
    s->connectionEnded(std::move(r));
  }

  void start() {
    std::weak_ptr<conn> weak = shared_from_this();
    central().SetConnectionHandler([weak](bool connected) {
      auto c = weak.lock();
      if (!c || c->done || connected) return;
      tlog("warn", "ble", "OS reported the gateway link dropped");
      c->postDropped();
    });
    guarded([&] {
      central().Connect(s->peer_.addr, [weak](Result<void> r) {
        auto c = weak.lock();
        if (!c || c->done) return;
        if (!r) return c->end(Errorf("connect %s: %w", c->id(), r.error()));
        c->guarded([&] { c->discover(); });
      });
    });
  }

  void discover() {
    tlog("info", "ble", "connected — discovering the companion service…");
    std::weak_ptr<conn> weak = shared_from_this();
    central().DiscoverService(serviceUUID, [weak](Result<void> r) {
      auto c = weak.lock();
      if (!c || c->done) return;
      if (!r) return c->end(Errorf("discover UART service: %w", r.error()));
      c->guarded([&] { c->characteristics(); });
    });
  }

  void characteristics() {
    std::weak_ptr<conn> weak = shared_from_this();
    central().DiscoverCharacteristics({writeUUID, notifyUUID}, [weak](Result<std::vector<std::string>> r) {
      auto c = weak.lock();
      if (!c || c->done) return;
      if (!r) return c->end(Errorf("discover characteristics: %w", r.error()));
      const auto has = [&](const char* u) { return std::find(r->begin(), r->end(), u) != r->end(); };
      if (!has(writeUUID) || !has(notifyUUID)) {
        return c->end(Errorf("discover characteristics: %w", Error::New("UART characteristics missing")));
      }
      c->guarded([&] { c->subscribe(); });
    });
  }

  void subscribe() {
    s->frames_ = 0;
    // Quiet time is counted from the subscription, so a gateway that sends no frame at all still
    // runs into the liveness timeout.
    s->lastFrame_ = s->env_.Clk->WallNanos();
    std::weak_ptr<conn> weak = shared_from_this();
    BleSession* session = s;
    central().Subscribe(
        notifyUUID,
        [weak, session](Bytes data) {
          auto c = weak.lock();
          if (!c || c->done) return;
          if (session->frames_.fetch_add(1) == 0) tlog("info", "ble", "receiving frames — link is streaming");
          const std::int64_t now = session->env_.Clk->WallNanos();
          // An empty notification counts as a sign of life but is not decoded, since DecodeFrame
          // reads the first byte.
          session->lastFrame_ = now;
          if (data.empty()) return;
          const sensormesh::Frame f = sensormesh::DecodeFrame(std::move(data), now);
          if (session->onFrame_) session->onFrame_(f);
        },
        [weak](Result<void> r) {
          auto c = weak.lock();
          if (!c || c->done) return;
          if (!r) return c->end(Errorf("subscribe TX (pairing failed/declined?): %w", r.error()));
          c->guarded([&] { c->subscribed(); });
        });
  }

  void subscribed() {
    tlog("info", "ble", "subscribed — sending handshake");
    std::weak_ptr<conn> weak = shared_from_this();
    watchdog = s->env_.Loop->Every(bleWatchdogTick, [weak] {
      if (auto c = weak.lock()) c->tick();
    });
    sensormesh::LinkConfig cfg;
    cfg.M = &s->m_;
    cfg.Loop = s->env_.Loop;
    cfg.Clk = s->env_.Clk;
    if (s->env_.Queue != nullptr) cfg.Queue = s->env_.Queue;
    cfg.HostDrive = s->env_.HostDrive.value_or(sensormesh::hostDriveFromEnv());
    // Commands may come with the serial header, which is cut off here. A failed write posts the
    // dropped notice, then passes the error on through done; the connection itself ends later,
    // from the loop.
    cfg.Write = [weak](const Bytes& cmd, std::function<void(Result<void>)> done) {
      auto c = weak.lock();
      if (!c || c->done) return;
      c->central().Write(writeUUID, bleFramePayload(cmd), [weak, done](Result<void> r) {
        auto c2 = weak.lock();
        if (!c2 || c2->done) return;
        if (!r) c2->postDropped();
        done(std::move(r));
      });
    };
    cfg.OnWriteError = [](const Error&) {};  // the dropped notice ends the connection
    auto l = sensormesh::StartLink(std::move(cfg));
    if (!l) return end(l.error());
    link = std::move(*l);
  }

  void tick() {
    if (done) return;
    const auto quiet = std::chrono::nanoseconds(s->env_.Clk->WallNanos() - s->lastFrame_.load());
    if (s->frames_.load() == 0 && quiet >= bleQuietWarning && !warnedQuiet) {
      warnedQuiet = true;
      tlog("warn", "ble",
           "subscribed but NO frames in 8s — gateway isn't streaming (likely a half-open/stale pairing; "
           "forget the gateway in macOS Bluetooth and re-pair with the OLED pin)");
    }
    if (quiet >= BLELivenessTimeout()) {
      tlog("warn", "ble", "no inbound frame for %s — gateway link is dead (power-loss / out of range)",
           std::chrono::round<std::chrono::seconds>(quiet));
      // Stopped and zeroed here, so that end() does not stop the same timer again.
      s->env_.Loop->Stop(watchdog);
      watchdog = 0;
      postDropped();
    }
  }
};

BleSession::BleSession(BleEnv env, GatewayPeer peer, sensormesh::Model& m, FrameCallback onFrame,
                       std::function<void(Result<void>)> onEnd)
    : env_(env), peer_(std::move(peer)), m_(m), onFrame_(std::move(onFrame)), onEnd_(std::move(onEnd)) {}

// Tears down without reporting a result: onEnd_ is cleared and done is set, so late callbacks do
// not act on a destroyed session. The back-off timer captures this and must be stopped too.
BleSession::~BleSession() {
  if (conn_) {
    conn_->s->onEnd_ = nullptr;
    conn_->done = true;
    conn_->link.reset();
    if (conn_->watchdog != 0) env_.Loop->Stop(conn_->watchdog);
  }
  if (backoff_ != 0) env_.Loop->Stop(backoff_);
}

// Can finish before it returns: an adapter failure goes straight to onEnd_ and is not retried,
// unlike a failed connection.
void BleSession::Start() {
  if (auto r = env_.Adapter->Enable(*env_.Central); !r) {
    finish(Errorf("enable BLE adapter: %w", r.error()));
    return;
  }
  connectOnce();
}

void BleSession::connectOnce() {
  backoff_ = 0;
  if (stopped_ || ended_) return;
  tlog("info", "ble", "connecting to %s (rssi %d)…", peer_.ID, peer_.RSSI);
  // start() calls shared_from_this(), which needs a shared_ptr to own the conn already.
  conn_ = std::make_shared<conn>();
  conn_->s = this;
  conn_->start();
}

void BleSession::Stop() {
  if (stopped_ || ended_) return;
  // Set before end(), because connectionEnded() reads it to choose between finishing and
  // reconnecting.
  stopped_ = true;
  if (conn_ && !conn_->done) {
    conn_->end({});  // stop ends the connection with no error
    return;
  }
  // Stopped during the back-off: return at once with the last connection's result.
  if (backoff_ != 0) {
    env_.Loop->Stop(backoff_);
    backoff_ = 0;
  }
  finish(lastResult_);
}

void BleSession::connectionEnded(Result<void> r) {
  // Kept for a Stop() during the back-off, which reports this result.
  lastResult_ = r;
  if (stopped_) {
    tlog("info", "ble", "disconnected (stopped)");
    finish(std::move(r));
    return;
  }
  if (!r) tlog("warn", "ble", "%v — reconnecting in %s", r.error(), std::chrono::nanoseconds(bleReconnectBackoff));
  // The retry runs from a timer, so the old conn is not replaced while its own end() is still on
  // the stack.
  backoff_ = env_.Loop->After(bleReconnectBackoff, [this] { connectOnce(); });
}

void BleSession::finish(Result<void> r) {
  if (ended_) return;
  ended_ = true;
  if (onEnd_) onEnd_(std::move(r));
}

// Collects gateways for the time d. The timer merely asks for StopScan(); the result comes from
// the completion callback of StartScan. The peer list is shared because both scan callbacks use it
// and may run after this function has returned.
void scanBLE(BleEnv env, std::chrono::nanoseconds d, std::function<void(Result<std::vector<GatewayPeer>>)> done) {
  if (auto r = env.Adapter->Enable(*env.Central); !r) {
    done(Errorf("enable BLE adapter: %w", r.error()));
    return;
  }
  auto peers = std::make_shared<std::vector<GatewayPeer>>();
  BleCentral* central = env.Central;
  env.Loop->After(d, [central] { central->StopScan(); });
  central->StartScan(
      [peers](const Advertisement& a) {
        if (std::find(a.ServiceUUIDs.begin(), a.ServiceUUIDs.end(), serviceUUID) == a.ServiceUUIDs.end()) return;
        // The first advertisement of an ID wins; repeats do not refresh its name or RSSI.
        for (const auto& p : *peers)
          if (p.ID == a.ID) return;
        peers->push_back(GatewayPeer{a.Name, a.RSSI, a.ID, a.ID});
      },
      [peers, done](Result<void> r) {
        if (!r) {
          done(r.error());
          return;
        }
        done(*peers);
      });
}

}  // namespace quibo::bletransport
