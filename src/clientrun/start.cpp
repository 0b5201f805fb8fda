/*
 * Runs a client session as a series of attempts. Start fills in missing parts of the
 * configuration, freezes it, and gives the session engine two callbacks: one makes an attempt, the
 * other records why the session is waiting. An attempt goes from resolving the relay address,
 * through the optional GCS address, to building, connecting and registering the client, and
 * reports its outcome through the done callback. Resolving is callback-driven, so an attempt holds
 * itself alive, and the reason for the last wait passes into the next attempt.
 */
#include <memory>

#include "base/host_port.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "mavlink/logger.h"
#include "protocol/session_log.h"
#include "version/version.h"

namespace quibo::clientrun {
namespace {

// The failures of building a Client: fatal at the session's first attempt, else retried.
AttemptOutcome createFailed(const char* what, const std::string& addr, const Error& cause) {
  // Two wordings of one cause: with what "resolve server", the first reads "create client: resolve
  // server: ..." while the second has no "create client" prefix and puts the address after
  // "resolve server".
  return AttemptOutcome::CreateFailed(
      clilog::Errorf("create client: %w", clilog::Errorf("%s: %w", what, cause)),
      clilog::Errorf("%s %s: %w", what, addr, cause));
}

// A missing and an invalid port both end here with ErrResolve, and resolveAddr then reports them
// through done without calling the resolver.
Result<std::pair<std::string, quint16>> splitAddr(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    return Error::New(clilog::Format("address %s: missing port", addr), &ErrResolve);
  }
  auto p = ParsePort(port);
  if (!p) return Error::New(clilog::Format("address %s: invalid port", addr), &ErrResolve);
  return std::make_pair(host, *p);
}

// Resolves "host:port" with the session's resolver; done gets the address or the cause.
void resolveAddr(const Resolver& resolve, const std::string& addr,
                 std::function<void(Result<UDPAddr>)> done) {
  auto hp = splitAddr(addr);
  if (!hp) return done(hp.error());
  const quint16 port = hp->second;
  resolve(hp->first, [done, port](Result<QHostAddress> r) {
    if (!r) return done(r.error());
    done(UDPAddr{*r, port});
  });
}

// One attempt: resolve, build, connect, register, identify, start-up lines and status task.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(std::shared_ptr<const Config> cfg, ScopePtr session, AttemptDone done,
          std::string carried)
      : cfg_(std::move(cfg)),
        session_(std::move(session)),
        done_(std::move(done)),
        carried_(std::move(carried)) {}

  void Begin() {
    // The lambda's copy of self keeps the attempt alive until the resolver answers; Start drops
    // its own reference as soon as Begin returns.
    auto self = shared_from_this();
    resolveAddr(cfg_->resolve, cfg_->RelayAddr, [self](Result<UDPAddr> r) {
      if (!r) return self->done_(createFailed("resolve server", self->cfg_->RelayAddr, r.error()));
      self->server_ = *r;
      self->resolveGCS();
    });
  }

 private:
  void resolveGCS() {
    if (cfg_->GCSMavlink.empty()) return build(std::nullopt);
    auto self = shared_from_this();
    resolveAddr(cfg_->resolve, cfg_->GCSMavlink, [self](Result<UDPAddr> r) {
      if (!r) {
        return self->done_(createFailed("resolve gcs-mavlink", self->cfg_->GCSMavlink, r.error()));
      }
      self->build(*r);
    });
  }

  void build(std::optional<UDPAddr> gcs) {
    // A cancel can arrive while an address is being resolved, so it is looked at before a client
    // exists; this outcome carries no client, unlike the failures below.
    if (session_->Cancelled()) return done_(AttemptOutcome::ConnectFailed(Error::New("stopped")));
    const Config& cfg = *cfg_;
    auto client = NewClient(session_, server_, std::move(gcs), cfg);
    client->SetMavLogger(mavlink::NewLogger(cfg.MavlinkLog));
    client->SetOperatorUserID(cfg.OperatorUserID);
    // After the watchdog only tunnel data shows the far side is back; after anything else, the
    // server answering does.
    client->SetCarriedReason(carried_, carried_.rfind("no activity", 0) == 0);
    if (auto c = client->Connect(); !c) {
      return done_(AttemptOutcome::ConnectFailed(c.error(), std::move(client)));
    }
    if (auto r = client->Register(); !r) {
      return done_(AttemptOutcome::RegisterFailed(r.error(), std::move(client)));
    }
    // Unlike the two steps before it, a failure here does not end the attempt: it is logged and
    // the client still goes on to Running.
    if (auto id = client->SendOperatorIdentity(); !id) {
      clilog::Logf("operator-identity send failed (flight attribution may be blank): %v",
                   id.error());
    }
    clilog::Logf("Quibo Client %s", version::Full());
    clilog::Logf("Connected to %s as client (session=%08x)", cfg.RelayAddr, cfg.SessionID);
    clilog::Logf("MAVLink: listening on %s for GCS", cfg.MavlinkListen);
    clilog::Logf("MAVLink: sending unsolicited telemetry to %s", cfg.GCSMavlink);
    clilog::Logf("RTSP: listening on %s for GCS", cfg.RTSPListen);
    if (cfg.RTPBuffer.count() != 0) {
      clilog::Logf("RTP jitter buffer: %v", cfg.RTPBuffer);
    } else {
      clilog::Log("RTP jitter buffer: disabled");
    }
    // Has to come before Running, which takes the client over by move.
    client->StartStatus((cfg.clock ? *cfg.clock : SystemClock()).Now(), cfg.OnStatus);
    done_(AttemptOutcome::Running(std::move(client)));
  }

  std::shared_ptr<const Config> cfg_;
  ScopePtr session_;
  AttemptDone done_;
  std::string carried_;
  UDPAddr server_;
};

}  // namespace

Result<void> Start(const ScopePtr& scope, Config cfg) {
  // Defaults go in before the configuration becomes const. A missing splice table or stream watch
  // is made here, once per Start, so that successive attempts share it.
  if (!cfg.clock) cfg.clock = &SystemClock();
  if (!cfg.resolve) cfg.resolve = SystemResolve;
  if (!cfg.splices) cfg.splices = NewSpliceTable();
  if (!cfg.streams) cfg.streams = std::make_shared<StreamWatch>();
  auto shared = std::make_shared<const Config>(std::move(cfg));
  // Why the session last waited; engine thread only.
  auto lastWait = std::make_shared<std::string>();
  return protocol::RunEngineSession(
      scope, shared->periods,
      [shared, lastWait](const ScopePtr& session, AttemptDone done) {
        std::make_shared<Attempt>(shared, session, std::move(done), *lastWait)->Begin();
      },
      [shared, lastWait](const std::string& reason) {
        *lastWait = reason;
        if (shared->OnStatus) shared->OnStatus(BetweenGenerationsStatus(*shared, reason));
      });
}

}  // namespace quibo::clientrun
