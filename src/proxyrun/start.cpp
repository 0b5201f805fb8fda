/*
 * Runs the proxy side of a relay session from its configuration to its end. Start fills in
 * defaults, freezes the Config behind a shared pointer and gives protocol::RunEngineSession two
 * callbacks: one begins an Attempt, the other hears why the session is waiting and passes the
 * owner an interim status. An Attempt resolves the relay host, gets a Proxy from NewProxy,
 * connects, registers and hands the result to done_ as an AttemptOutcome. The wait reason travels
 * through lastWait into the next Attempt.
 */
#include <memory>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/session_log.h"
#include "proxyrun/proxyrun.h"
#include "version/version.h"

namespace quibo::proxyrun {
namespace {

// One attempt: resolve, build, connect, register, start-up lines and status task.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(std::shared_ptr<const Config> cfg, ScopePtr session, AttemptDone done,
          std::string carried)
      : cfg_(std::move(cfg)),
        session_(std::move(session)),
        done_(std::move(done)),
        carried_(std::move(carried)) {}

  // A bad address leaves by the same way as a failed lookup, so it is reported as a create
  // failure. The port 0 passed with it is not used, because resolved() returns on the error first.
  void Begin() {
    std::string host, port;
    std::optional<std::uint16_t> p;
    if (SplitHostPort(cfg_->RelayAddr, host, port)) p = ParsePort(port);
    if (!p) {
      return resolved(
          Error::New(clilog::Format("address %s: missing or bad port", cfg_->RelayAddr),
                     &ErrResolve),
          0);
    }
    // The callback holds this reference. Start keeps none of its own, so without it the attempt
    // would be destroyed before a late answer arrived.
    auto self = shared_from_this();
    const quint16 serverPort = *p;
    cfg_->resolve(host, [self, serverPort](Result<QHostAddress> r) {
      self->resolved(std::move(r), serverPort);
    });
  }

 private:
  void resolved(Result<QHostAddress> r, quint16 port) {
    const Config& cfg = *cfg_;
    if (!r) {
      // A later outage of the name service is one more failed attempt, not the end.
      return done_(AttemptOutcome::CreateFailed(
          clilog::Errorf("create proxy: %w", clilog::Errorf("resolve server: %w", r.error())),
          clilog::Errorf("resolve server %s: %w", cfg.RelayAddr, r.error())));
    }
    // The session can be cancelled while the lookup is under way, so this is checked before a
    // Proxy is built.
    if (session_->Cancelled()) return done_(AttemptOutcome::ConnectFailed(Error::New("stopped")));
    auto proxy = NewProxy(session_, *r, port, cfg);
    // Set before Connect, so that Status() shows Reconnecting with this reason until the
    // registration is acknowledged.
    proxy->SetCarriedReason(carried_);
    if (auto c = proxy->Connect(); !c) {
      return done_(AttemptOutcome::ConnectFailed(c.error(), std::move(proxy)));
    }
    if (auto reg = proxy->Register(); !reg) {
      return done_(AttemptOutcome::RegisterFailed(reg.error(), std::move(proxy)));
    }
    // Uptime counts from here, after Register has succeeded, so the lookup and the connect are not
    // part of it.
    const Clock::Steady start = cfg.clock->Now();
    clilog::Logf("Quibo Proxy %s", version::Full());
    clilog::Logf("Connected to %s as proxy (session=%08x)", cfg.RelayAddr, cfg.SessionID);
    clilog::Logf("MAVLink: listening on %s, drone at %s", cfg.MavlinkListen, cfg.DroneMavlink);
    clilog::Logf("RTSP: drone at %s", cfg.DroneRTSP);
    // Must come before the outcome is handed over, which moves the proxy out of this function.
    proxy->StartStatus(start, cfg.OnStatus);
    done_(AttemptOutcome::Running(std::move(proxy)));
  }

  std::shared_ptr<const Config> cfg_;
  ScopePtr session_;
  AttemptDone done_;
  std::string carried_;
};

}  // namespace

std::unique_ptr<Proxy> NewProxy(const ScopePtr& session, const QHostAddress& serverAddr,
                                quint16 serverPort, const Config& cfg) {
  auto p = std::make_unique<Proxy>(session, serverAddr, serverPort, cfg.RelayAddr, cfg.SessionID,
                                 cfg.APIKey, cfg.MavlinkListen, cfg.DroneMavlink, cfg.DroneRTSP,
                                 cfg.RecordingDir, cfg.NoRecording,
                                 cfg.clock ? *cfg.clock : SystemClock(), cfg.periods,
                                 cfg.MavlinkLog,
                                 ProxyRTPOptions{cfg.NACKBudgetFrac, cfg.NACKBootstrapPPS,
                                                 cfg.RTPSinkPort, cfg.RTPCodec, cfg.OnSinkStatus});
  p->SetInterfaceProvider(cfg.interfaces);
  p->SetResolver(cfg.resolve);
  p->SetMediaOptions(cfg.media, cfg.DetectIngestURL);
  // Either flag turns the pull on. Start has already refused both of them together with an RTP
  // sink port.
  p->SetAutoPull(AutoPullOptions{cfg.AutoPullVideo || cfg.SimAutoPull, cfg.DroneRTSP,
                                 cfg.DroneRTSPPath, cfg.DroneRTSPUser, cfg.DroneRTSPPass,
                                 cfg.AutoPullTransport, cfg.AutoPullRTPPort});
  p->SetSensorOptions(ProxySensorOptions{cfg.SensorObservations, cfg.LocationReports, cfg.sensor});
  p->SetStreamWatch(cfg.streams);
  return p;
}

Result<void> Start(const ScopePtr& scope, Config cfg) {
  if (cfg.RTPSinkPort > 0 && (cfg.SimAutoPull || cfg.AutoPullVideo)) return ErrVideoModes;
  // cfg is a copy, so the defaults do not reach the caller's object. The clock has to be set
  // first, since the gateway below dereferences it.
  if (!cfg.clock) cfg.clock = &SystemClock();
  if (!cfg.resolve) cfg.resolve = SystemResolve;
  // The own USB gateway's link belongs to the session: server timeouts and reconnects do not
  // close the port, and the radio's readings meanwhile go into the outbox.
  SensorOwnGatewayPtr own;
  if (!cfg.SensorObservations && sensorGatewayRequested()) {
    own = std::make_shared<sensorOwnGateway>(cfg.sensor.Gateway, *cfg.clock);
    cfg.sensor.OwnGateway = own;
  }
  // A replay cut short by a generation's end goes on from there in the next one.
  if (!cfg.sensor.ReplayResume) cfg.sensor.ReplayResume = std::make_shared<replayCursor>();
  if (!cfg.streams) cfg.streams = std::make_shared<StreamWatch>();
  // From here on the settings are read-only and shared by both callbacks and each Attempt; cfg has
  // been moved from.
  auto shared = std::make_shared<const Config>(std::move(cfg));
  // Why the session last waited; engine thread only.
  auto lastWait = std::make_shared<std::string>();
  Result<void> r = protocol::RunEngineSession(
      scope, shared->periods,
      [shared, lastWait](const ScopePtr& session, AttemptDone done) {
        // The reason is copied now, so a later wait does not change what this attempt carries. It
        // is empty on the first one.
        std::make_shared<Attempt>(shared, session, std::move(done), *lastWait)->Begin();
      },
      [shared, lastWait](const std::string& reason) {
        *lastWait = reason;
        if (shared->OnStatus) {
          ProxyStatus st = BetweenGenerationsStatus(shared->RelayAddr, shared->SessionID, reason);
          // No Proxy reports at this point, so the stream ages come from the session-wide
          // StreamWatch.
          FillStreams(st, *shared->streams, *shared->clock, shared->periods.stream_silence);
          shared->OnStatus(std::move(st));
        }
      });
  if (own) own->Stop();  // the link ends with the session
  return r;
}

}  // namespace quibo::proxyrun
