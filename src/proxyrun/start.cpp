#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "proxyrun/proxyrun.h"
#include "version/version.h"

namespace quibo::proxyrun {
namespace {

// The session: attempts, waits and generations as one state machine on the engine thread.
class Session {
 public:
  Session(const ScopePtr& scope, Config cfg, QEventLoop& loop)
      : scope_(scope), cfg_(std::move(cfg)), loop_(loop), wait_(cfg_.periods.first_backoff) {
    if (!cfg_.clock) cfg_.clock = &SystemClock();
    if (!cfg_.resolve) cfg_.resolve = SystemResolve;
  }

  ~Session() {
    *alive_ = false;
    stopStatus();
    retiredEmitters_.clear();
    current_.reset();
    retired_.clear();
  }

  // The goodbye is sent only when the stop finds a generation running; the generation's own
  // scope (a child) closes the socket right after this hook.
  void OnSessionCancelled() {
    stopStatus();  // nothing is handed out once Start is on its way back
    if (current_ && running_) current_->SendBye();
    finish({});
  }

  void Attempt() {
    if (scope_->Cancelled()) return finish({});
    std::string host, port;
    if (!SplitHostPort(cfg_.RelayAddr, host, port) || !validPort(port)) {
      return resolved(Error::New(clilog::Format("address %s: missing or bad port", cfg_.RelayAddr),
                                 &ErrResolve),
                      0);
    }
    const quint16 p = static_cast<quint16>(std::stoi(port));
    std::shared_ptr<bool> alive = alive_;
    cfg_.resolve(host, [this, alive, p](Result<QHostAddress> r) {
      if (!*alive) return;
      resolved(std::move(r), p);
    });
  }

  Result<void> result() const { return result_; }
  bool done() const { return done_; }

 private:
  static bool validPort(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int v = std::stoi(s);
    return v > 0 && v <= 65535;
  }

  void resolved(Result<QHostAddress> r, quint16 port) {
    if (scope_->Cancelled()) return finish({});
    const bool first = first_attempt_;
    first_attempt_ = false;
    if (!r) {
      if (first) {
        return finish(clilog::Errorf("create proxy: %w",
                                     clilog::Errorf("resolve server: %w", r.error())));
      }
      // A later outage of the name service is one more failed attempt, not the end.
      return connectFailed(clilog::Errorf("resolve server %s: %w", cfg_.RelayAddr, r.error()));
    }
    auto proxy = NewProxy(scope_, *r, port, cfg_);
    if (auto c = proxy->Connect(); !c) {
      proxy->Close();
      retire(std::move(proxy));
      return connectFailed(c.error());
    }
    if (auto reg = proxy->Register(); !reg) {
      clilog::Logf("Register failed: %v", reg.error());
      proxy->Close();
      retire(std::move(proxy));
      return waitThenAttempt(wait_, wait_);
    }
    startGeneration(std::move(proxy));
  }

  void connectFailed(const Error& err) {
    clilog::Logf("Connect failed: %v, retrying in %v", err, wait_);
    waitThenAttempt(wait_, std::min(wait_ * 2, cfg_.periods.max_backoff));
  }

  void waitThenAttempt(milliseconds wait, milliseconds next) {
    std::shared_ptr<bool> alive = alive_;
    QTimer::singleShot(wait, &anchor_, [this, alive, next] {
      if (!*alive) return;
      wait_ = next;
      Attempt();
    });
  }

  void startGeneration(std::unique_ptr<Proxy> proxy) {
    const Clock::Steady start = cfg_.clock->Now();
    clilog::Logf("Quibo Proxy %s", version::Full());
    clilog::Logf("Connected to %s as proxy (session=%08x)", cfg_.RelayAddr, cfg_.SessionID);
    clilog::Logf("MAVLink: listening on %s, drone at %s", cfg_.MavlinkListen, cfg_.DroneMavlink);
    clilog::Logf("RTSP: drone at %s", cfg_.DroneRTSP);
    current_ = std::move(proxy);
    running_ = true;
    if (cfg_.OnStatus) {
      statusScope_ = scope_->NewChild();
      const Proxy* p = current_.get();
      emitter_ = emitStatusLoop(
          statusScope_, cfg_.periods.status_emit, [p, start] { return p->Status(start); },
          cfg_.OnStatus);
    }
    std::shared_ptr<bool> alive = alive_;
    current_->SetOnEnded([this, alive] {
      if (!*alive) return;
      generationEnded();
    });
    current_->Run();
  }

  void generationEnded() {
    stopStatus();
    running_ = false;
    retire(std::move(current_));
    if (scope_->Cancelled()) return finish({});
    clilog::Logf("Reconnecting in %v...", cfg_.periods.reconnect_pause);
    wait_ = cfg_.periods.first_backoff;
    waitThenAttempt(cfg_.periods.reconnect_pause, cfg_.periods.first_backoff);
  }

  // Ended generations are deleted from the loop, never inside one of their own signal handlers.
  void retire(std::unique_ptr<Proxy> p) {
    if (!p) return;
    retired_.push_back(std::move(p));
    std::shared_ptr<bool> alive = alive_;
    QTimer::singleShot(0, &anchor_, [this, alive] {
      if (*alive) retired_.clear();
    });
  }

  // Stops the emitter at once. Its timer may be the one whose callback got us here, so it is
  // deleted from the loop.
  void stopStatus() {
    if (statusScope_) statusScope_->Cancel();
    statusScope_.reset();
    if (!emitter_) return;
    retiredEmitters_.push_back(std::move(emitter_));
    std::shared_ptr<bool> alive = alive_;
    QTimer::singleShot(0, &anchor_, [this, alive] {
      if (*alive) retiredEmitters_.clear();
    });
  }

  void finish(Result<void> r) {
    if (done_) return;
    done_ = true;
    result_ = std::move(r);
    loop_.quit();
  }

  ScopePtr scope_;
  Config cfg_;
  QEventLoop& loop_;
  QObject anchor_;
  milliseconds wait_;
  bool first_attempt_ = true;
  bool running_ = false;
  bool done_ = false;
  Result<void> result_;
  std::unique_ptr<Proxy> current_;
  std::vector<std::unique_ptr<Proxy>> retired_;
  ScopePtr statusScope_;
  std::unique_ptr<QTimer> emitter_;
  std::vector<std::unique_ptr<QTimer>> retiredEmitters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<Proxy> NewProxy(const ScopePtr& session, const QHostAddress& serverAddr,
                                quint16 serverPort, const Config& cfg) {
  auto p = std::make_unique<Proxy>(session, serverAddr, serverPort, cfg.RelayAddr, cfg.SessionID,
                                 cfg.APIKey, cfg.MavlinkListen, cfg.DroneMavlink, cfg.DroneRTSP,
                                 cfg.RecordingDir, cfg.NoRecording,
                                 cfg.clock ? *cfg.clock : SystemClock(), cfg.periods,
                                 cfg.MavlinkLog);
  p->SetInterfaceProvider(cfg.interfaces);
  return p;
}

Result<void> Start(const ScopePtr& scope, Config cfg) {
  if (cfg.RTPSinkPort > 0 && (cfg.SimAutoPull || cfg.AutoPullVideo)) return ErrVideoModes;
  if (scope->Cancelled()) return {};
  QEventLoop loop;
  Session session(scope, std::move(cfg), loop);
  auto hook = scope->OnCancel([&session] { session.OnSessionCancelled(); });
  QTimer::singleShot(0, &loop, [&session] { session.Attempt(); });
  if (!session.done()) loop.exec();
  scope->RemoveHook(hook);
  return session.result();
}

}  // namespace quibo::proxyrun
