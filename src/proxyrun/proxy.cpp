/*
 * Builds one relay connection, runs it and takes it down. The calls come in the order Connect,
 * Register, Run: Run does nothing without a socket and hands Register's time and flags to the
 * liveness watch. Each datagram read then refreshes the last-heard time and the watch before it is
 * dispatched. When the watch gives the server up, the scope is cancelled, and the handler armed on
 * that scope calls Close.
 */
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
  // A plain pointer: rtpMon_ is declared before rtpTunnels_, so it is destroyed after the table
  // that uses it.
  env.monitor = rtpMon_.get();
  env.droneRTSP = droneRTSP_;
  env.sendRequestTunnel = [this](Bytes payload) {
    (void)sendV2Control(protocol::Packet{protocol::TypeRequestTunnel, sessionID_, std::move(payload)});
  };
  env.copy = [this](ByteView d) { copyRTP(d); };
  env.pacer = pacerOptionsFrom(rtpOpts_.NACKBudgetFrac, rtpOpts_.NACKBootstrapPPS);
  rtpTunnels_ = std::make_unique<RTPTunnelTable>(std::move(env));
  // Armed last, because Close uses rtpTunnels_ without a null test.
  end_.Arm(scope_, [this] { Close(); });
}

Proxy::~Proxy() {
  // Close cancels the scope that end_ is armed on, so end_ is disarmed before the destructor calls
  // it.
  end_.Disarm();
  Close();
}

Result<void> Proxy::Connect() { return link_.Connect(serverAddr_, serverPort_); }

Bytes Proxy::computeAuth() const { return protocol::ComputeRegisterAuth(AsBytes(apiKey_), sessionID_); }

Result<void> Proxy::Register() {
  haveAck_ = true;
  lastAckTime_ = clock_.Now();
  auto r = sendRegister();
  // A failed send leaves the flag unset, and Run then does not tell the watch that a registration
  // awaits its answer.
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
  statsLoop();
  statusLoop();
  rtpTunnels_->rtpIdleCleanupLoop();
  runSensorGateway();
  // Repeated registrations do not count as signs of life: an unanswered session still ends at
  // the silence limit after its first registration.
  liveness_ = protocol::NewLiveness(
      link_, clock_, periods_,
      [this] {
        if (!scope_->Cancelled()) (void)sendRegister();
      },
      [this](const char* reason) { serverGone(reason); });
  liveness_->Start(haveAck_ ? std::optional<Clock::Steady>(lastAckTime_) : std::nullopt,
                   registerSent_ && !registered_);
  // Reading starts last: the handler uses liveness_ unchecked and may dispatch to anything set up
  // above. The wall time it stores is the cutoff Close later gives to Unforward.
  link_.StartReading(scope_, [this](ByteView d) {
    lastServerWall_ = clock_.WallNanos();
    liveness_->Heard();
    handleDatagram(d);
  });
}

void Proxy::startVideo() {
  if (videoStarted_ || scope_->Cancelled()) return;
  // Set before either start, so later calls return at once; the camera pull and the sink exclude
  // each other.
  videoStarted_ = true;
  if (autoPullOpts_.enabled) {
    startSimulateAutoPull();
  } else {
    startSink();
  }
}

void Proxy::serverGone(const char* reason) {
  if (scope_->Cancelled()) return;
  clilog::Log("Server timeout, reconnecting...");
  // Stored before Cancel, so that whatever the cancellation runs can already read the reason. The
  // test above keeps the first reason once the scope has ended.
  endReason_ = reason;
  scope_->Cancel();
}

void Proxy::statsLoop() {
  mavlinkStats_ = std::make_unique<QTimer>();
  mavlinkStats_->setInterval(periods_.mavlink_stats);
  QObject::connect(mavlinkStats_.get(), &QTimer::timeout, mavlinkStats_.get(), [this] {
    // The timer runs from the start, but the relay exists only after the server opens a MAVLink
    // tunnel; ticks before that print nothing.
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

void Proxy::SendBye() {
  stopStatus();  // nothing is handed out once the session is on its way out
  link_.SendBye();
}

void Proxy::StartStatus(Clock::Steady start, std::function<void(ProxyStatus)> onStatus) {
  if (!onStatus) return;
  // A child scope lets SendBye end the snapshots while the generation itself is still alive to
  // send its goodbye.
  statusScope_ = scope_->NewChild();
  status_ = emitStatusLoop(
      statusScope_, periods_.status_emit, [this, start] { return Status(start); },
      std::move(onStatus));
}

void Proxy::stopStatus() {
  // Both are null when StartStatus was never called or had no callback.
  if (statusScope_) statusScope_->Cancel();
  if (status_) status_->stop();
}

// Runs on cancellation, from the destructor or by a direct call, and may run more than once: parts
// that may not exist are tested first, and the order of the sensor steps matters.
void Proxy::Close() {
  scope_->Cancel();  // every tunnel scope is a child and ends with it
  registered_ = false;
  if (liveness_) liveness_->Stop();
  if (mavlinkStats_) mavlinkStats_->stop();
  if (rtpStats_) rtpStats_->stop();
  stopStatus();
  closeDetection();
  closeRecorder();
  if (mavlinkRelay_) mavlinkRelay_->Close();
  for (auto& [id, t] : tunnels_) stopTunnel(t);
  rtpTunnels_->CloseAll();
  if (ownGateway_ && ownGatewayMine_) ownGateway_->Stop();  // before the outbox: it feeds it
  // Comes after an own gateway has stopped, so nothing more is queued behind it, and before the
  // forwarder closes.
  if (ownGateway_ && sensorFwd_) sensorFwd_->KeepQueued();  // what this generation had not read
  if (sensorFwd_) {
    // Rows sent after the server's last datagram (less the margin) may never have reached it,
    // goodbye or not.
    sensorFwd_->Unforward(lastServerWall_);
    sensorFwd_->Close();
  }
  // The session's link goes on; its readings wait in the outbox for the next generation.
  if (ownGateway_ && !ownGatewayMine_) ownGateway_->Detach();
  // Dropping the pointer makes a repeated Close skip the gateway steps.
  ownGateway_.reset();
  // Closed after its users: the liveness watch and the RTP tunnels send through this link.
  link_.Close();
}

}  // namespace quibo::proxyrun
