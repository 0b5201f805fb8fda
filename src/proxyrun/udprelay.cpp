#include "proxyrun/udprelay.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <optional>
#include <utility>

#include "base/host_port.h"
#include "base/udp_socket.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "mavlink/heartbeat.h"
#include "mavlink/logger.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {

namespace {

std::atomic<bool> drainPaused{false};

constexpr std::size_t kReadBufferBytes = 65535;
constexpr std::chrono::milliseconds kPausedDrainRetry{10};

bool isUnspecified(const QHostAddress& a) {
  const QHostAddress u = detail::Unmapped(a);
  return u == QHostAddress::Any || u == QHostAddress::AnyIPv4 || u == QHostAddress::AnyIPv6;
}

// The control socket is gone (the generation is closing); every send fails the same way.
bool isClosedError(const Error& e) {
  return e.Is(ErrTunnelDataNotDialed) || e.Message().find("closed") != std::string::npos;
}

class Relay final : public UDPRelay {
 public:
  Relay(const ScopePtr& generation, std::string name, std::optional<detail::UDPEndpoint> drone,
        std::unique_ptr<QUdpSocket> sock, mavlink::Logger* logger, UDPRelayOptions options)
      : name_(std::move(name)),
        drone_(std::move(drone)),
        sock_(std::move(sock)),
        logger_(logger),
        options_(options),
        clock_(options.clock ? *options.clock : SystemClock()),
        scope_(generation->NewChild()) {
    buf_.resize(kReadBufferBytes);
    droneIPOnly_ = drone_ && !isUnspecified(drone_->host);
    if (droneIPOnly_) droneIP_ = detail::Unmapped(drone_->host);
    heartbeat_.setInterval(options_.heartbeat);
    counter_.setInterval(options_.counter_line);
    QObject::connect(&heartbeat_, &QTimer::timeout, &anchor_, [this] { sendHeartbeat(); });
    QObject::connect(&counter_, &QTimer::timeout, &anchor_, [this] { logCounters("TICK"); });
    // Registered last: on an already cancelled generation it closes the relay at once.
    hook_ = scope_->OnCancel([this] { Close(); });
  }

  ~Relay() override {
    scope_->RemoveHook(hook_);
    Close();
  }

  void SetServerSender(ServerSender send, InboundQueue inbound) override {
    if (inbound_ && inbound_ != inbound) inbound_->SetWakeup(nullptr);
    send_ = std::move(send);
    inbound_ = std::move(inbound);
    if (closed_ || !inbound_) return;
    QPointer<QObject> alive(&anchor_);
    inbound_->SetWakeup([this, alive] {
      if (alive) postDrain();
    });
    postDrain();  // whatever the new tunnel queued before it was attached
  }

  void Start() override {
    if (started_ || closed_) return;
    started_ = true;
    QObject::connect(sock_.get(), &QUdpSocket::readyRead, &anchor_, [this] { readListener(true); });
    // Refused or reset on UDP is transient: the next datagram may well arrive. Write failures
    // raise this signal too and are counted where they happen.
    QObject::connect(sock_.get(), &QUdpSocket::errorOccurred, &anchor_,
                     [](QAbstractSocket::SocketError) {});
    if (isLoopbackTarget()) {
      clilog::Logf(
          "%s: heartbeat SKIPPED — drone %s loops back to own listener %s (misconfiguration or "
          "proxy/drone co-located)",
          name_, droneEndpointText(), detail::EndpointText(sock_->localAddress(), sock_->localPort()));
    } else {
      clilog::Logf("%s: starting heartbeat sender to %s", name_, droneEndpointText());
      heartbeat_.start();
    }
    counter_.start();
    readListener(false);  // anything that arrived before the signal was connected
    postDrain();
  }

  UDPRelayStats Stats() const override {
    UDPRelayStats s;
    s.toServer = toServer_;
    s.fromServer = fromServer_;
    s.droneAddr = lastDrone_ ? detail::EndpointText(lastDrone_->host, lastDrone_->port) : "<none>";
    return s;
  }

  UDPRelayCounters Counters() const override { return c_; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    scope_->Cancel();
    heartbeat_.stop();
    counter_.stop();
    if (inbound_) inbound_->SetWakeup(nullptr);
    if (sock_) sock_->close();
    if (started_) logCounters("SUMMARY");
  }

  bool isLoopbackTarget() const override {
    if (!drone_ || !sock_ || sock_->state() != QAbstractSocket::BoundState) return false;
    if (drone_->port != sock_->localPort()) return false;
    const QHostAddress local = detail::Unmapped(sock_->localAddress());
    const QHostAddress droneIP = detail::Unmapped(drone_->host);
    if (local == droneIP) return true;
    return droneIP.isLoopback() && (isUnspecified(local) || local.isLoopback());
  }

  std::shared_ptr<const std::atomic<bool>> RegObserved() const override { return regObserved_; }

  quint16 LocalPort() const override { return sock_ ? sock_->localPort() : 0; }

 private:
  std::string droneEndpointText() const {
    return drone_ ? detail::EndpointText(drone_->host, drone_->port) : "<none>";
  }

  // On readyRead the socket is read even when no datagram is pending: then a socket error (a
  // refusal) is what woke us, and only a read consumes it and re-arms the notifier.
  void readListener(bool woken) {
    while (!closed_ && (woken || sock_->hasPendingDatagrams())) {
      woken = false;
      QHostAddress from;
      quint16 fromPort = 0;
      const qint64 n = sock_->readDatagram(reinterpret_cast<char*>(buf_.data()),
                                           static_cast<qint64>(buf_.size()), &from, &fromPort);
      if (n < 0) {
        if (closed_) return;
        ++c_.listenReadErrors;
        if (!sock_->isOpen()) {
          clilog::Logf("%s: Listen connection closed, exiting", name_);
          return;
        }
        clilog::Logf("%s: Read error: %v", name_, Error::New(sock_->errorString().toStdString()));
        return;  // the next readyRead brings the next datagram
      }
      ++c_.listenReads;
      fromDrone(ByteView(buf_.data(), static_cast<std::size_t>(n)), detail::Unmapped(from),
                fromPort);
    }
  }

  void fromDrone(ByteView datagram, const QHostAddress& from, quint16 fromPort) {
    if (droneIPOnly_ && from != droneIP_) {
      if (foreign_.Tick()) {
        clilog::Logf("WARN: %s: dropped datagram from %s — not the drone %s (drop #%d)", name_,
                     detail::EndpointText(from, fromPort), droneIP_.toString().toStdString(),
                     foreign_.Count());
      }
      c_.foreignDrops = foreign_.Count();
      return;
    }
    lastDrone_ = detail::UDPEndpoint{from, fromPort};
    if (!send_) {
      ++c_.serverNilDrops;
      if (!nilRun_) clilog::Logf("%s: No server connection yet, waiting...", name_);
      nilRun_ = true;
      return;
    }
    nilRun_ = false;
    auto r = send_(datagram);
    if (r) {
      ++toServer_;
      ++c_.serverWrites;
      mavlink::Log(logger_, datagram, mavlink::DirDroneToGCS);
      lastClosedLog_.reset();
      return;
    }
    if (closed_) return;
    ++c_.serverWriteErrors;
    if (!isClosedError(r.error())) {
      clilog::Logf("%s: Write to server error: %v", name_, r.error());
      return;
    }
    const Clock::Steady now = clock_.Now();
    if (!lastClosedLog_ || now - *lastClosedLog_ > options_.closed_log) {
      clilog::Logf("%s: Server connection closed, waiting for new one", name_);
      lastClosedLog_ = now;
    }
  }

  void postDrain() {
    if (drainPosted_ || closed_) return;
    drainPosted_ = true;
    QMetaObject::invokeMethod(
        &anchor_,
        [this] {
          drainPosted_ = false;
          drain();
        },
        Qt::QueuedConnection);
  }

  void drain() {
    if (closed_ || !inbound_) return;
    if (TunnelDrainPaused()) {
      // A full queue accepts no push, so no wake-up would come after the pause: look again.
      drainPosted_ = true;
      QTimer::singleShot(kPausedDrainRetry, &anchor_, [this] {
        drainPosted_ = false;
        drain();
      });
      return;
    }
    InboundQueue q = inbound_;  // a re-attach inside the loop must not free the queue under us
    for (Bytes& d : q->Drain()) {
      if (closed_) return;
      toDrone(d);
    }
  }

  void toDrone(const Bytes& datagram) {
    ++c_.serverReads;
    regObserved_->store(true, std::memory_order_release);
    mavlink::Log(logger_, datagram, mavlink::DirGCSToDrone);
    const std::optional<detail::UDPEndpoint>& to = lastDrone_ ? lastDrone_ : drone_;
    if (auto r = writeTo(datagram, to); !r) {
      if (closed_) return;
      ++c_.listenWriteErrors;
      if (!sock_->isOpen()) {
        clilog::Logf("%s: Listen connection closed, exiting", name_);
        return;
      }
      clilog::Logf("%s: Write to drone error: %v", name_, r.error());
      return;
    }
    ++fromServer_;
    ++c_.listenWrites;
  }

  void sendHeartbeat() {
    if (closed_) return;
    ++heartbeatSeq_;
    const Bytes hb = mavlink::GCSHeartbeat(static_cast<std::uint8_t>(heartbeatSeq_ & 0xFF));
    if (auto r = writeTo(hb, drone_); !r) {
      ++c_.listenWriteErrors;
      clilog::Logf("%s: heartbeat send error: %v", name_, r.error());
      return;
    }
    ++c_.heartbeatsSent;
    ++c_.listenWrites;
  }

  Result<void> writeTo(ByteView datagram, const std::optional<detail::UDPEndpoint>& to) {
    if (!to) return Error::New("missing address");
    const qint64 n = sock_->writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                                          static_cast<qint64>(datagram.size()), to->host, to->port);
    if (n != static_cast<qint64>(datagram.size())) {
      return Error::New(clilog::Format("write udp %s: %s", detail::EndpointText(to->host, to->port),
                                       sock_->errorString().toStdString()));
    }
    return {};
  }

  void logCounters(const char* word) const {
    clilog::Vlogf(
        "[%s %s] listen_reads=%d listen_read_err=%d listen_read_to=%d listen_writes=%d "
        "listen_write_err=%d server_writes=%d server_write_err=%d server_nil_drops=%d "
        "server_reads=%d server_read_err=%d hb_sent=%d",
        name_, word, c_.listenReads, c_.listenReadErrors, c_.listenReadTimeouts, c_.listenWrites,
        c_.listenWriteErrors, c_.serverWrites, c_.serverWriteErrors, c_.serverNilDrops,
        c_.serverReads, c_.serverReadErrors, c_.heartbeatsSent);
  }

  const std::string name_;
  const std::optional<detail::UDPEndpoint> drone_;
  bool droneIPOnly_ = false;  // the drone address names one IP: other sources are dropped
  QHostAddress droneIP_;
  std::unique_ptr<QUdpSocket> sock_;
  mavlink::Logger* logger_;
  const UDPRelayOptions options_;
  const Clock& clock_;
  ScopePtr scope_;
  Scope::HookID hook_ = 0;

  ServerSender send_;
  InboundQueue inbound_;
  std::optional<detail::UDPEndpoint> lastDrone_;
  std::uint64_t toServer_ = 0;
  std::uint64_t fromServer_ = 0;
  UDPRelayCounters c_;
  clilog::RateLimitedCounter foreign_;
  std::uint32_t heartbeatSeq_ = 0;
  std::shared_ptr<std::atomic<bool>> regObserved_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<Clock::Steady> lastClosedLog_;
  bool nilRun_ = false;
  bool started_ = false;
  bool closed_ = false;
  bool drainPosted_ = false;
  Bytes buf_;
  QTimer heartbeat_;
  QTimer counter_;
  // Context of every connection and queued call: they die with the relay.
  QObject anchor_;
};

}  // namespace

namespace detail {

QHostAddress Unmapped(const QHostAddress& a) {
  if (a.protocol() != QAbstractSocket::IPv6Protocol) return a;
  // Only ::ffff:a.b.c.d; Qt's own conversion also turns "::" into 0.0.0.0.
  const Q_IPV6ADDR v6 = a.toIPv6Address();
  for (int i = 0; i < 10; ++i) {
    if (v6[i] != 0) return a;
  }
  if (v6[10] != 0xFF || v6[11] != 0xFF) return a;
  return QHostAddress((quint32(v6[12]) << 24) | (quint32(v6[13]) << 16) | (quint32(v6[14]) << 8) |
                      quint32(v6[15]));
}

std::string EndpointText(const QHostAddress& host, quint16 port) {
  const QHostAddress h = Unmapped(host);
  // Qt's "any" is dual-stack; it prints as IPv4 0.0.0.0, which hides that.
  if (h == QHostAddress::Any) return "[::]:" + std::to_string(port);
  std::string text = h.toString().toStdString();
  if (h.protocol() == QAbstractSocket::IPv6Protocol) text = "[" + text + "]";
  return text + ":" + std::to_string(port);
}

Result<UDPEndpoint> ParseUDPAddr(const std::string& addr) {
  std::string host, port;
  if (!quibo::SplitHostPort(addr, host, port)) {
    return Error::New(clilog::Format("address %s: missing port in address", addr));
  }
  UDPEndpoint ep;
  if (port == "0") {
    ep.port = 0;
  } else if (auto p = ParsePort(port)) {
    ep.port = *p;
  } else {
    return Error::New(clilog::Format("address %s: invalid port", addr));
  }
  if (host.empty()) {
    ep.host = QHostAddress(QHostAddress::Any);
  } else if (host == "localhost") {
    ep.host = QHostAddress(QHostAddress::LocalHost);
  } else if (!ep.host.setAddress(QString::fromStdString(host))) {
    return Error::New(clilog::Format("lookup %s: not an IP address", host));
  }
  return ep;
}

}  // namespace detail

bool IsMavlinkTarget(const std::string& target, const std::string& droneMavlink) {
  return target.find("14550") != std::string::npos || target == droneMavlink;
}

void PauseTunnelDrainForTest(bool paused) { drainPaused.store(paused); }
bool TunnelDrainPaused() { return drainPaused.load(std::memory_order_relaxed); }

Result<UDPRelayPtr> NewUDPRelay(const ScopePtr& generation, std::string name,
                                std::string listenAddr, std::string droneAddr,
                                mavlink::Logger* mavLogger, UDPRelayOptions options) {
  std::optional<detail::UDPEndpoint> drone;
  if (!droneAddr.empty()) {
    auto d = detail::ParseUDPAddr(droneAddr);
    if (!d) return clilog::Errorf("resolve drone address: %w", d.error());
    drone = *d;
  }
  detail::UDPEndpoint listen{QHostAddress(QHostAddress::Any), 0};
  if (!listenAddr.empty()) {
    auto l = detail::ParseUDPAddr(listenAddr);
    if (!l) return clilog::Errorf("resolve listen address: %w", l.error());
    listen = *l;
  }
  auto sock = std::make_unique<QUdpSocket>();
  if (!sock->bind(listen.host, listen.port, ListenBindMode())) {
    return clilog::Errorf("listen: %w",
                          Error::New(clilog::Format("listen udp %s: %s",
                                                    detail::EndpointText(listen.host, listen.port),
                                                    sock->errorString().toStdString())));
  }
  PrepareUDPSocket(*sock);
  return UDPRelayPtr(
      std::make_unique<Relay>(generation, std::move(name), drone, std::move(sock), mavLogger, options));
}

}  // namespace quibo::proxyrun
