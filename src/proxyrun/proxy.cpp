#include <QTimer>
#include <QVariant>
#include <QUdpSocket>

#include "base/udp_socket.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {
namespace {

constexpr std::size_t kReadBufferBytes = 65535;

ByteView keyBytes(const std::string& key) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

}  // namespace

Proxy::Proxy(const ScopePtr& session, QHostAddress serverAddr, quint16 serverPort,
             std::string serverHost, std::uint32_t sessionID, std::string apiKey,
             std::string mavlinkListen, std::string droneMavlink, std::string droneRTSP,
             std::string recordingDir, bool noRecording, const Clock& clock, Periods periods,
             std::string mavlinkLog)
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
      mavLogger_(mavlink::NewLogger(mavlinkLog)) {
  rtpMon_ = std::make_unique<rtpmon::Monitor>("proxy",
                                               rtpmon::Options{std::chrono::milliseconds(500)},
                                               clock_);
  std::weak_ptr<bool> alive = alive_;
  endHook_ = scope_->OnCancel([this, alive] {
    if (alive.expired()) return;
    Close();
    if (onEnded_) {
      auto fn = std::move(onEnded_);
      onEnded_ = nullptr;
      fn();
    }
  });
}

Proxy::~Proxy() {
  scope_->RemoveHook(endHook_);
  alive_.reset();
  Close();
}

Result<void> Proxy::Connect() {
  auto sock = std::make_unique<QUdpSocket>();
  sock->connectToHost(serverAddr_, serverPort_);
  if (sock->state() != QAbstractSocket::ConnectedState) {
    return Error::New(clilog::Format("dial udp %s:%d: %s", serverAddr_.toString().toStdString(),
                                     serverPort_, sock->errorString().toStdString()));
  }
  PrepareUDPSocket(*sock);
  control_ = std::move(sock);
  return {};
}

Bytes Proxy::computeAuth() const { return protocol::ComputeRegisterAuth(keyBytes(apiKey_), sessionID_); }

Result<void> Proxy::Register() {
  haveAck_ = true;
  lastAckTime_ = clock_.Now();
  return sendV2Control(protocol::Packet{
      protocol::TypeRegister, sessionID_,
      protocol::SerializeRegister(protocol::RoleProxy, protocol::ProtocolVersion, computeAuth())});
}

void Proxy::Run() {
  if (scope_->Cancelled() || !control_) return;
  buf_.resize(kReadBufferBytes);
  QObject::connect(control_.get(), &QUdpSocket::readyRead, control_.get(),
                   [this] { readPending(true); });
  // Refused or reset on UDP is transient: the next datagram may well arrive.
  QObject::connect(control_.get(), &QUdpSocket::errorOccurred, control_.get(),
                   [this](QAbstractSocket::SocketError) {
                     if (scope_->Cancelled() || !control_) return;
                     clilog::Logf("Control read error: %v",
                                  Error::New(control_->errorString().toStdString()));
                   });
  keepalive_ = std::make_unique<QTimer>();
  keepalive_->setInterval(periods_.keepalive);
  QObject::connect(keepalive_.get(), &QTimer::timeout, keepalive_.get(), [this] { keepaliveTick(); });
  keepalive_->start();
  statsLoop();
  statusLoop();
  readPending(false);  // anything that arrived before the signal was connected
}

// Woken by readyRead, the socket is read even with no datagram pending: an ICMP refusal wakes it
// too, and only a read consumes that error and re-arms the notifier; otherwise the socket would
// never report a datagram again.
void Proxy::readPending(bool woken) {
  while (control_ && !scope_->Cancelled() && (woken || control_->hasPendingDatagrams())) {
    woken = false;
    qint64 n = control_->readDatagram(reinterpret_cast<char*>(buf_.data()),
                                      static_cast<qint64>(buf_.size()));
    if (n < 0) break;
    handleDatagram(ByteView(buf_.data(), static_cast<std::size_t>(n)));
  }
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
    scope_->Cancel();
    return;
  }
  (void)sendV2Control(protocol::Packet{protocol::TypeKeepalive, sessionID_, {}});
}

Result<void> Proxy::writeDatagram(ByteView datagram) {
  qint64 n = control_->write(reinterpret_cast<const char*>(datagram.data()),
                             static_cast<qint64>(datagram.size()));
  if (n != static_cast<qint64>(datagram.size())) {
    return Error::New(clilog::Format("write udp: %s", control_->errorString().toStdString()));
  }
  return {};
}

Result<void> Proxy::sendV2Control(const protocol::Packet& pkt) {
  if (!control_ || control_->state() != QAbstractSocket::ConnectedState) return ErrControlNotDialed;
  protocol::Envelope env{pkt.Type, pkt.SessionID, protocol::TunnelIDControl, pkt.Payload};
  return writeDatagram(protocol::EncodeEnvelope(env));
}

Result<std::size_t> Proxy::sendV2TunnelData(std::uint16_t tunnelID, ByteView payload) {
  if (!control_ || control_->state() != QAbstractSocket::ConnectedState) {
    return ErrTunnelDataNotDialed;
  }
  protocol::Envelope env{protocol::TypeTunnelData, sessionID_,
                         static_cast<std::uint8_t>(tunnelID & 0xFF), payload};
  Bytes d = protocol::EncodeEnvelope(env);
  if (auto r = writeDatagram(d); !r) return r.error();
  tunnelBytesToServer_ += d.size();
  return d.size();
}

void Proxy::SendBye() {
  if (!control_ || control_->state() != QAbstractSocket::ConnectedState) return;
  // A UDP write does not block, so the write deadline has nothing to bound here.
  protocol::Envelope env{protocol::TypeDisconnect, sessionID_, protocol::TunnelIDControl, {}};
  Bytes payload{protocol::DisconnectReasonUserQuit};
  env.Payload = payload;
  (void)writeDatagram(protocol::EncodeEnvelope(env));
}

void Proxy::Close() {
  scope_->Cancel();  // every tunnel scope is a child and ends with it
  registered_ = false;
  if (keepalive_) keepalive_->stop();
  if (mavlinkStats_) mavlinkStats_->stop();
  if (rtpStats_) rtpStats_->stop();
  if (mavlinkRelay_) mavlinkRelay_->Close();
  for (auto& [id, t] : tunnels_) stopTunnel(t);
  if (control_) control_->abort();
}

}  // namespace quibo::proxyrun
