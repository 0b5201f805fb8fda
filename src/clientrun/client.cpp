/*
 * Builds, runs and ends one connection generation, and starts the forward path of its RTP tunnels.
 * The order is construction, Connect, Register, then Run, which does nothing without the socket
 * Connect opened. Run starts the timers, the RTSP listener, the liveness watch and last the
 * reader. The generation ends by cancelling scope_, whether the watchdog, the liveness watch or
 * the session does it, and Close then takes the parts down.
 */
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>
#include <mutex>

#include "base/host_port.h"
#include "clientrun/clientrun.h"
#include "clientrun/rtsp_connection.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "lossbucket/lossbucket.h"
#include "mavlink/logger.h"
#include "protocol/proofs.h"
#include "rtpmon/rtpmon.h"

namespace quibo::clientrun {
namespace {

constexpr int kLossBuckets = 300;

ByteView keyBytes(const std::string& key) { return AsBytes(key); }

// The RTP loss monitor and the server-to-client loss tracker outlive generations and sessions:
// made by the first Client of the process, shared by every later one.
struct ProcessWide {
  std::mutex mu;
  std::unique_ptr<rtpmon::Monitor> rtpMon;
  std::unique_ptr<lossbucket::Tracker> lossSrvToClient;
};

ProcessWide& processWide() {
  // A function-local static is initialized once even with several threads, and it lives until the
  // process exits, so the raw pointers that clients take from it stay valid.
  static ProcessWide p;
  return p;
}

}  // namespace

Tunnel::Tunnel() = default;
Tunnel::~Tunnel() {
  if (inbound) inbound->SetWakeup(nullptr);  // its hook points at this tunnel
}

// Copies its settings out of cfg but keeps the clock by reference, so a clock given there must
// outlive the client.
Client::Client(const ScopePtr& session, UDPAddr server, std::optional<UDPAddr> gcs,
               const Config& cfg)
    : serverHost_(cfg.RelayAddr),
      serverAddr_(std::move(server)),
      sessionID_(cfg.SessionID),
      apiKey_(cfg.APIKey),
      mavlinkListen_(cfg.MavlinkListen),
      rtspListen_(cfg.RTSPListen),
      gcsMavlinkHost_(cfg.GCSMavlink),
      gcsMavlink_(std::move(gcs)),
      ownSender_(cfg.ownSender),
      rtpBufferDelay_(cfg.RTPBuffer),
      enableNack_(cfg.EnableNACK),
      nackSenderSSRC_(cfg.SessionID),
      nackReorderWindow_(cfg.NACKReorderWindow),
      fecPT_(cfg.FECPayloadType),
      clock_(cfg.clock ? *cfg.clock : SystemClock()),
      periods_(cfg.periods),
      resolve_(cfg.resolve ? cfg.resolve : Resolver(SystemResolve)),
      scope_(session->NewChild()),
      link_(cfg.SessionID),
      rtspListenError_(Error::New("RTSP listener not running")) {
  {
    ProcessWide& p = processWide();
    std::lock_guard lock(p.mu);
    // Test and creation happen under one lock, so two clients made at once cannot each build a
    // monitor.
    if (!p.rtpMon) {
      rtpmon::Options opts;
      opts.TrackingWindow = rtpmon::DefaultTrackingWindow;
      p.rtpMon = rtpmon::NewWithOptions("client", opts);
    }
    if (!p.lossSrvToClient) p.lossSrvToClient = lossbucket::New(kLossBuckets);
    rtpMon_ = p.rtpMon.get();
    lossServerToClient_ = p.lossSrvToClient.get();
  }
  splices_ = cfg.splices;
  streams_ = cfg.streams ? cfg.streams : std::make_shared<StreamWatch>();
  end_.Arm(scope_, [this] { Close(); });
}

Client::~Client() {
  // The hook is disarmed first so that the cancel inside Close does not call back into an object
  // being destroyed. Resetting alive_ next makes the NACK callbacks refuse to use this client
  // while its tunnels go down.
  end_.Disarm();
  alive_.reset();
  Close();
}

void Client::SetMavLogger(std::unique_ptr<mavlink::Logger> logger) { mavLogger_ = std::move(logger); }

Result<void> Client::Connect() { return link_.Connect(serverAddr_.host, serverAddr_.port); }

Bytes Client::computeAuth() const {
  return protocol::ComputeRegisterAuth(keyBytes(apiKey_), sessionID_);
}

Result<void> Client::Register() {
  // Stamped even if the send fails, giving the liveness watch a starting point. registerSent_ is
  // set only after a successful write, and Run repeats the registration only then.
  lastAckTime_ = clock_.Now();
  auto r = sendRegister();
  if (r) registerSent_ = true;
  return r;
}

Result<void> Client::sendRegister() {
  return sendV2Control(protocol::Packet{
      protocol::TypeRegister, sessionID_,
      protocol::SerializeRegister(protocol::RoleClient, protocol::ProtocolVersion, computeAuth())});
}

Result<void> Client::SendOperatorIdentity() {
  if (operatorUserID_.empty()) return {};
  if (!link_.Dialed()) return ErrIdentityNotDialed;
  auto env = protocol::BuildOperatorIdentityEnvelope(keyBytes(apiKey_), sessionID_, operatorUserID_);
  if (!env) return env.error();
  return link_.writeDatagram(*env);
}

void Client::Run() {
  // An already ended generation, or one without a control socket, starts nothing.
  if (scope_->Cancelled() || !link_.socket()) return;
  watchdog_ = std::make_unique<QTimer>();
  watchdog_->setInterval(periods_.tunnel_check);
  // The timer is its own context object, so the connection to this client disappears with it.
  QObject::connect(watchdog_.get(), &QTimer::timeout, watchdog_.get(), [this] { watchdogTick(); });
  watchdog_->start();
  rtpStats_ = clientrun::rtpStatsLoop(scope_, periods_.rtp_stats, rtpMon_, lossServerToClient_);
  lossSampler_ = clientrun::lossSamplerLoop(scope_, *rtpMon_, *lossServerToClient_, clock_,
                                            periods_.loss_sample);
  startRTSPListener();
  // Repeated registrations do not count as signs of life: an unanswered session still ends at
  // the silence limit after its first registration. The identity goes with each, as with the
  // first.
  liveness_ = protocol::NewLiveness(
      link_, clock_, periods_,
      [this] {
        if (scope_->Cancelled()) return;
        // The identity follows only a registration that was written. Its result is dropped.
        if (sendRegister()) (void)SendOperatorIdentity();
      },
      [this](const char* reason) { serverGone(reason); });
  // The second argument asks for repeated registrations: one was sent and no server message has
  // been heard yet.
  liveness_->Start(lastAckTime_, registerSent_ && !heardServer_);
  // Reading starts last because the handler uses liveness_. Heard comes before the datagram is
  // looked at, so one that turns out to be meaningless still counts as a sign of life.
  link_.StartReading(scope_, [this](ByteView d) {
    liveness_->Heard();
    handleDatagram(d);
  });
}

void Client::serverGone(const char* reason) {
  // Once the scope has ended, a later verdict must not replace the reason already stored.
  if (scope_->Cancelled()) return;
  clilog::Log("Server timeout, reconnecting...");
  // Stored before the cancel, so that whatever the cancel sets off can already read it.
  endReason_ = reason;
  scope_->Cancel();
}

void Client::stampTunnelActivity() { lastTunnelActivity_ = clock_.Now(); }

// Reuses the time that stampTunnelActivity has just stored, so it must be called after it. The
// stream times go into the shared StreamWatch, which the next generation can read.
void Client::noteStream(std::uint8_t type) {
  lastTunnelData_ = lastTunnelActivity_;
  if (type == protocol::TunnelUDPListen) streams_->mavlinkLast = lastTunnelActivity_;
  if (type == protocol::TunnelUDPForward) streams_->videoLast = lastTunnelActivity_;
}

void Client::watchdogTick() {
  if (scope_->Cancelled()) return;
  // Unarmed until the generation's first tunnel opens; dropping tunnels does not disarm it.
  if (!lastTunnelActivity_) return;
  // Strictly more than the limit is needed, and it is only checked on a tick. With the defaults of
  // 10 s and 2 s, a silent generation ends between 10 and about 12 s after its last activity.
  if (clock_.Now() - *lastTunnelActivity_ > periods_.tunnel_timeout) {
    clilog::Logf("Tunnel watchdog: no activity for %s, reconnecting...",
                 clilog::DurationText(periods_.tunnel_timeout));
    endReason_ = "no activity for " + clilog::DurationText(periods_.tunnel_timeout);
    scope_->Cancel();
  }
}

void Client::SendBye() { link_.SendBye(); }

// Can run more than once, from the end hook and from the destructor, so its steps must bear
// repeating. The pointers are tested because Run or StartStatus may not have been called.
void Client::Close() {
  scope_->Cancel();  // every tunnel scope and the status scope are children and end with it
  if (liveness_) liveness_->Stop();
  if (watchdog_) watchdog_->stop();
  if (status_) status_->stop();
  if (rtpStats_) rtpStats_->stop();
  for (auto& [id, t] : tunnels_) teardown(t);
  closeRTSP();
  // The link goes after the tunnels, whose registration retries were given its socket.
  link_.Close();
}

void Client::StartStatus(Clock::Steady start, StatusCallback onStatus) {
  if (!onStatus) return;
  // A child scope, so cancelling the generation also ends the status task.
  statusScope_ = scope_->NewChild();
  status_ = emitStatusLoop(
      statusScope_, periods_.status_emit, [this, start] { return Status(start); },
      std::move(onStatus));
}

Result<void> Client::startUDPForward(const TunnelPtr& t) {
  Bytes reg = protocol::BuildTunnelRegisterEnvelope(
      keyBytes(apiKey_), protocol::RoleClient, sessionID_, static_cast<std::uint8_t>(t->ID & 0xFF));
  (void)udpreg::Retry(t->scope, link_.socket(), std::move(reg), t->regObserved,
                      clilog::Format("RTP client reg tunnel %d", t->ID),
                      periods_.tunnel_registration);

  UDPForwardParams p;
  p.scope = t->scope;
  p.tunnelID = t->ID;
  p.localPort = t->LocalPort;
  p.inbound = t->inbound;
  p.observed = t->regObserved;
  p.opts.RTPBuffer = rtpBufferDelay_;
  p.opts.EnableNACK = enableNack_;
  p.opts.NACKSenderSSRC = nackSenderSSRC_;
  p.opts.NACKReorderWindow = nackReorderWindow_;
  p.opts.FECPayloadType = fecPT_;
  p.opts.Direction = "server->local";
  p.opts.logInterval = periods_.rtp_forward_log;
  p.monitor = rtpMon_;
  const std::uint16_t id = t->ID;
  // The callback carries a weak flag and the plain ID instead of the tunnel. Holding t would form
  // a cycle, since the tunnel owns the forward that owns the callback.
  std::weak_ptr<bool> alive = alive_;
  p.sendNack = [this, alive, id](ByteView nack) -> Result<void> {
    // Must come before any use of this, which may be gone by then.
    if (alive.expired()) return Error::New("client closed");
    auto r = sendV2TunnelData(id, nack);
    if (!r) return r.error();
    return {};
  };
  // clock_ is a reference, so this is the address of the clock itself, not of something inside the
  // client.
  p.clock = &clock_;
  p.splices = splices_;
  auto fwd = clientrun::startUDPForward(std::move(p));
  if (!fwd) return fwd.error();
  // The tunnel takes ownership only on success; after a failure its forward stays null.
  t->forward = std::move(*fwd);
  return {};
}

std::unique_ptr<Client> NewClient(const ScopePtr& session, UDPAddr server,
                                  std::optional<UDPAddr> gcs, const Config& cfg) {
  return std::make_unique<Client>(session, std::move(server), std::move(gcs), cfg);
}

}  // namespace quibo::clientrun
