#include <QTimer>
#include <QUdpSocket>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "proxyrun/detection_grab.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/recorder.h"

namespace quibo::proxyrun {

Proxy::Proxy(const ScopePtr& session, QHostAddress serverAddr, quint16 serverPort,
             std::string serverHost, std::uint32_t sessionID, std::string apiKey,
             std::string mavlinkListen, std::string droneMavlink, std::string droneRTSP,
             std::string recordingDir, bool noRecording, const Clock& clock, Periods periods,
             std::string mavlinkLog, ProxyRTPOptions rtp)
    : serverHost_(std::move(serverHost)),
      serverAddr_(std::move(serverAddr)),
      serverPort_(serverPort),
      sessionID_(sessionID),
      apiKey_(std::move(apiKey)),
      mavlinkListen_(std::move(mavlinkListen)),
      droneMavlink_(std::move(droneMavlink)),
      droneRTSP_(std::move(droneRTSP)),
      recordingDir_(std::move(recordingDir)),
      noRecording_(noRecording),
      clock_(clock),
      periods_(periods),
      scope_(session->NewChild()),
      link_(sessionID),
      mavLogger_(mavlink::NewLogger(mavlinkLog)),
      rec_(std::make_unique<RecorderState>()),
      det_(std::make_unique<DetectionState>()) {
  rtpMon_ = std::make_unique<rtpmon::Monitor>("proxy",
                                               rtpmon::Options{std::chrono::milliseconds(500)},
                                               clock_);
  rtpOpts_ = std::move(rtp);
  RTPTunnelEnv env;
  env.clock = &clock_;
  env.generation = scope_;
  env.monitor = rtpMon_.get();
  env.droneRTSP = droneRTSP_;
  env.sendRequestTunnel = [this](Bytes payload) {
    (void)sendV2Control(protocol::Packet{protocol::TypeRequestTunnel, sessionID_, std::move(payload)});
  };
  env.copy = [this](ByteView d) { copyRTP(d); };
  env.pacer = pacerOptionsFrom(rtpOpts_.NACKBudgetFrac, rtpOpts_.NACKBootstrapPPS);
  rtpTunnels_ = std::make_unique<RTPTunnelTable>(std::move(env));
  end_.Arm(scope_, [this] { Close(); });
}

Proxy::~Proxy() {
  end_.Disarm();
  Close();
}

Result<void> Proxy::Connect() { return link_.Connect(serverAddr_, serverPort_); }

Bytes Proxy::computeAuth() const { return protocol::ComputeRegisterAuth(AsBytes(apiKey_), sessionID_); }

Result<void> Proxy::Register() {
  haveAck_ = true;
  lastAckTime_ = clock_.Now();
  auto r = sendRegister();
  if (r) registerSent_ = true;
  return r;
}

Result<void> Proxy::sendRegister() {
  return sendV2Control(protocol::Packet{
      protocol::TypeRegister, sessionID_,
      protocol::SerializeRegister(protocol::RoleProxy, protocol::ProtocolVersion, computeAuth())});
}

void Proxy::Run() {
  if (scope_->Cancelled() || !link_.socket()) return;
  initSensorForwarder();
  keepalive_ = std::make_unique<QTimer>();
  keepalive_->setInterval(periods_.keepalive);
  QObject::connect(keepalive_.get(), &QTimer::timeout, keepalive_.get(), [this] { keepaliveTick(); });
  keepalive_->start();
  statsLoop();
  statusLoop();
  rtpTunnels_->rtpIdleCleanupLoop();
  if (autoPullOpts_.enabled) {
    startSimulateAutoPull();
  } else {
    startSink();
  }
  runSensorGateway();
  refusals_ = std::make_unique<protocol::RefusalWatch>(periods_.refused,
                                                        [this] { serverGone("connection refused"); });
  link_.SetOnRefused([this] {
    if (refusals_) refusals_->Refused();
  });
  quiet_ = std::make_unique<protocol::QuietWatch>(
      clock_, protocol::QuietPeriods{periods_.quiet, periods_.quiet_probe, periods_.quiet_grace},
      [this] { return link_.tunnelBytesToServer() + tunnelBytesFromServer_; },
      [this] { (void)sendV2Control(protocol::Packet{protocol::TypeKeepalive, sessionID_, {}}); },
      [this] { serverGone("server not answering"); });
  if (registerSent_ && !registered_) {
    // Retries do not count as signs of life: an unanswered session still ends at the silence
    // limit after its first registration.
    registerRetry_ = std::make_unique<protocol::RegisterRetry>(
        periods_.first_backoff, periods_.max_backoff, [this] {
          if (!scope_->Cancelled()) (void)sendRegister();
        });
    registerRetry_->Start();
  }
  link_.StartReading(scope_, [this](ByteView d) {
    lastServerWall_ = clock_.WallNanos();
    refusals_->Heard();
    quiet_->Heard();
    handleDatagram(d);
  });
}

void Proxy::serverGone(const char* reason) {
  if (scope_->Cancelled()) return;
  clilog::Log("Server timeout, reconnecting...");
  endReason_ = reason;
  scope_->Cancel();
}

void Proxy::statsLoop() {
  mavlinkStats_ = std::make_unique<QTimer>();
  mavlinkStats_->setInterval(periods_.mavlink_stats);
  QObject::connect(mavlinkStats_.get(), &QTimer::timeout, mavlinkStats_.get(), [this] {
    if (scope_->Cancelled() || !mavlinkRelay_) return;
    const UDPRelayStats st = mavlinkRelay_->Stats();
    clilog::Logf("[MAVLink] to=%d from=%d drone=%s", st.toServer, st.fromServer, st.droneAddr);
  });
  mavlinkStats_->start();
  rtpStats_ = std::make_unique<QTimer>();
  rtpStats_->setInterval(periods_.rtp_stats);
  QObject::connect(rtpStats_.get(), &QTimer::timeout, rtpStats_.get(), [this] {
    if (!scope_->Cancelled()) rtpMon_->LogStats();
  });
  rtpStats_->start();
}

void Proxy::keepaliveTick() {
  if (scope_->Cancelled()) return;
  if (haveAck_ && clock_.Now() - lastAckTime_ > periods_.silence) {
    clilog::Log("Server timeout, reconnecting...");
    endReason_ = "server timeout";
    scope_->Cancel();
    return;
  }
  (void)sendV2Control(protocol::Packet{protocol::TypeKeepalive, sessionID_, {}});
  if (quiet_) quiet_->KeepaliveSent();
}

void Proxy::SendBye() {
  stopStatus();  // nothing is handed out once the session is on its way out
  link_.SendBye();
}

void Proxy::StartStatus(Clock::Steady start, std::function<void(ProxyStatus)> onStatus) {
  if (!onStatus) return;
  statusScope_ = scope_->NewChild();
  status_ = emitStatusLoop(
      statusScope_, periods_.status_emit, [this, start] { return Status(start); },
      std::move(onStatus));
}

void Proxy::stopStatus() {
  if (statusScope_) statusScope_->Cancel();
  if (status_) status_->stop();
}

void Proxy::Close() {
  scope_->Cancel();  // every tunnel scope is a child and ends with it
  registered_ = false;
  if (keepalive_) keepalive_->stop();
  if (registerRetry_) registerRetry_->Stop();
  if (refusals_) refusals_->Stop();
  if (quiet_) quiet_->Stop();
  if (mavlinkStats_) mavlinkStats_->stop();
  if (rtpStats_) rtpStats_->stop();
  stopStatus();
  closeDetection();
  closeRecorder();
  if (mavlinkRelay_) mavlinkRelay_->Close();
  for (auto& [id, t] : tunnels_) stopTunnel(t);
  rtpTunnels_->CloseAll();
  if (ownGateway_ && ownGatewayMine_) ownGateway_->Stop();  // before the outbox: it feeds it
  if (ownGateway_ && sensorFwd_) sensorFwd_->KeepQueued();  // what this generation had not read
  if (sensorFwd_) {
    // Rows sent after the server's last datagram (less the margin) may never have reached it,
    // goodbye or not.
    sensorFwd_->Unforward(lastServerWall_);
    sensorFwd_->Close();
  }
  // The session's link goes on; its readings wait in the outbox for the next generation.
  if (ownGateway_ && !ownGatewayMine_) ownGateway_->Detach();
  ownGateway_.reset();
  link_.Close();
}

}  // namespace quibo::proxyrun
