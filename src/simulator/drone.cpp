// The simulated drone's endpoint: one UDP socket, a heartbeat timer and a pose timer on the
// calling thread's event loop.

#include <QTimer>
#include <algorithm>
#include <QUdpSocket>

#include "base/udp_socket.h"
#include "clilog/clilog.h"
#include "simulator/address.h"
#include "simulator/drone_internal.h"

namespace quibo::simulator {
namespace {

constexpr std::size_t kReadBufferBytes = 2048;

class droneEndpoint {
 public:
  droneEndpoint(const ScopePtr& scope, const DroneConfig& cfg, QUdpSocket& sock,
                const detail::sockAddr& dst)
      : scope_(scope), cfg_(cfg), sock_(sock), dst_(dst), gimbal_(newGimbalState(cfg)) {}

  void Run() {
    buf_.resize(kReadBufferBytes);
    QObject::connect(&sock_, &QUdpSocket::readyRead, &sock_, [this] { readPending(true); });
    // A send to a port nobody listens on comes back as a refusal (on Windows as a reset of the
    // next receive): it is counted, and the endpoint carries on.
    QObject::connect(&sock_, &QUdpSocket::errorOccurred, &sock_,
                     [this](QAbstractSocket::SocketError) { countReadError(); });

    const int hz = cfg_.PoseHz > 0 ? cfg_.PoseHz : 10;
    write(heartbeat(seq_.Next(), cfg_));  // the first one straight out, a failure not logged
    lastPose_ = cfg_.TimeSource->Now();

    pose_.setTimerType(Qt::PreciseTimer);
    pose_.setInterval(std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(1000) / hz));
    QObject::connect(&pose_, &QTimer::timeout, &pose_, [this] { poseTick(); });
    hb_.setInterval(cfg_.HeartbeatPeriod);
    QObject::connect(&hb_, &QTimer::timeout, &hb_, [this] { send(heartbeat(seq_.Next(), cfg_)); });
    scope_->Own(&pose_);
    scope_->Own(&hb_);
    pose_.start();
    hb_.start();
    readPending(false);
  }

 private:
  bool write(const Bytes& f) {
    return sock_.writeDatagram(reinterpret_cast<const char*>(f.data()),
                               static_cast<qint64>(f.size()), dst_.host,
                               dst_.port) == static_cast<qint64>(f.size());
  }

  void send(const Bytes& f) {
    if (!write(f) && !scope_->Cancelled()) {
      clilog::Logf("simulator/mavlink: telemetry write: %v",
                   Error::New(sock_.errorString().toStdString()));
    }
  }

  void poseTick() {
    const Clock::Steady now = cfg_.TimeSource->Now();
    const gimbalState::aim a = gimbal_.slew(now - lastPose_);
    lastPose_ = now;
    send(globalPositionInt(seq_.Next(), cfg_));
    if (cfg_.EmitAttitude) send(attitude(seq_.Next(), cfg_));
    send(mountOrientation(seq_.Next(), a.az, a.el));
    send(gpsRawInt(seq_.Next(), cfg_));
    send(homePosition(seq_.Next(), cfg_));
  }

  void countReadError() {
    if (scope_->Cancelled()) return;
    if (readErrors_.Tick()) {
      clilog::Logf("simulator/mavlink: receive error (%d so far, carrying on): %v",
                   readErrors_.Count(), Error::New(sock_.errorString().toStdString()));
    }
  }

  // Woken by readyRead the socket is read even with nothing pending: a refusal wakes it too,
  // and only a read consumes it and re-arms the notifier.
  void readPending(bool woken) {
    while (!scope_->Cancelled() && (woken || sock_.hasPendingDatagrams())) {
      woken = false;
      const qint64 n = sock_.readDatagram(reinterpret_cast<char*>(buf_.data()),
                                          static_cast<qint64>(buf_.size()));
      if (n < 0) return;  // the error, if any, was counted through errorOccurred
      const ByteView d(buf_.data(), static_cast<std::size_t>(n));
      reactToCommand(d, cfg_, gimbal_, seq_, [this](const Bytes& f) { send(f); });
      printMAVLinkFrame(d);
    }
  }

  ScopePtr scope_;
  const DroneConfig cfg_;
  QUdpSocket& sock_;
  detail::sockAddr dst_;
  gimbalState gimbal_;
  seqCounter seq_;
  Bytes buf_;
  QTimer pose_;
  QTimer hb_;
  Clock::Steady lastPose_{};
  clilog::RateLimitedCounter readErrors_;
};

}  // namespace

DroneConfig DefaultDroneConfig() { return DroneConfig{}; }

Result<void> RunDroneMAVLink(const ScopePtr& scope, const std::string& listenAddr,
                             const std::string& heartbeatDst) {
  return RunDroneMAVLinkConfig(scope, listenAddr, heartbeatDst, DefaultDroneConfig());
}

Result<void> RunDroneMAVLinkConfig(const ScopePtr& scope, const std::string& listenAddr,
                                   const std::string& heartbeatDst, DroneConfig cfg) {
  auto listen = detail::resolveAddr(listenAddr);
  if (!listen) {
    return clilog::Errorf("simulator mavlink: resolve listen %s: %w", listenAddr, listen.error());
  }
  QUdpSocket sock;
  if (!sock.bind(listen->host, listen->port, ListenBindMode())) {
    return clilog::Errorf("simulator mavlink: listen %s: %w", listenAddr,
                          Error::New(sock.errorString().toStdString()));
  }
  PrepareUDPSocket(sock);
  scope->Own(&sock);
  auto dst = detail::resolveAddr(heartbeatDst);
  if (!dst) {
    return clilog::Errorf("simulator mavlink: resolve heartbeat dst %s: %w", heartbeatDst,
                          dst.error());
  }
  if (cfg.OnListening) cfg.OnListening(detail::addrText(sock.localAddress(), sock.localPort()));
  if (scope->Cancelled()) return {};
  droneEndpoint ep(scope, cfg, sock, *dst);
  ep.Run();
  RunUntilCancelled(scope);
  return {};
}

}  // namespace quibo::simulator
