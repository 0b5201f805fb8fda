#include "proxyrun/udprelay.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <optional>
#include <vector>
#include <utility>

#include "base/host_port.h"
#include "base/udp_reader.h"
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
// Server datagrams written to the drone per pass before the loop gets a turn.
constexpr std::size_t kDrainBatch = 64;
// Sources other than the drone that get a line of their own; later new ones are only counted.
constexpr std::size_t kMaxOtherSources = 32;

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
    droneIPOnly_ = drone_ && !isUnspecified(drone_->host);
    if (drone_) droneTo_ = DatagramPeerOf(drone_->host, drone_->port);
    reader_ = std::make_unique<UDPReader>(
        *sock_,
        [this](ByteView d, const DatagramPeer& from) {
          if (closed_) return false;
          ++c_.listenReads;
          fromDrone(d, from);
          return !closed_;
        },
        [this](const Error& e) { return readError(e); }, kReadBufferBytes);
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
    // Only `this`, so the hook fits std::function's small buffer (no allocation per push); the
    // relay takes it off every queue it leaves and when it closes.
    inbound_->SetWakeup([this] { wake(); });
    postDrain();  // whatever the new tunnel queued before it was attached
  }

  void Start() override {
    if (started_ || closed_) return;
    started_ = true;
    // Refused or reset on UDP is transient: the next datagram may well arrive. Write failures
    // raise this signal too and are counted where they happen.
    QObject::connect(sock_.get(), &QUdpSocket::errorOccurred, &anchor_,
                     [](QAbstractSocket::SocketError) {});
    if (!drone_) {
      // No drone (a session that carries sensor data only): nobody to send heartbeats to.
    } else if (isLoopbackTarget()) {
      clilog::Logf(
          "%s: heartbeat SKIPPED — drone %s loops back to own listener %s (misconfiguration or "
          "proxy/drone co-located)",
          name_, droneEndpointText(), detail::EndpointText(sock_->localAddress(), sock_->localPort()));
    } else {
      clilog::Logf("%s: starting heartbeat sender to %s", name_, droneEndpointText());
      heartbeat_.start();
    }
    counter_.start();
    reader_->Start();  // and whatever arrived already
    postDrain();
  }

  UDPRelayStats Stats() const override {
    UDPRelayStats s;
    s.toServer = toServer_;
    s.fromServer = fromServer_;
    s.droneAddr = lastDrone_ ? detail::EndpointText(DatagramPeerHost(*lastDrone_), lastDrone_->port)
                             : "<none>";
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
    if (reader_) reader_->Stop();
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

  // A read that failed: a closed listener ends reading; anything else is logged and counted, and
  // the reader goes on with the next datagram.
  bool readError(const Error& e) {
    if (closed_) return false;
    ++c_.listenReadErrors;
    if (!sock_->isOpen()) {
      clilog::Logf("%s: Listen connection closed, exiting", name_);
      return false;
    }
    clilog::Logf("%s: Read error: %v", name_, e);
    return true;
  }

  void fromDrone(ByteView datagram, const DatagramPeer& from) {
    if (droneIPOnly_ && !from.SameHost(*droneTo_)) {
      ++c_.otherSourceDatagrams;
      noteOtherSource(from);
    } else {
      lastDrone_ = from;
    }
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

  // A companion computer or radio modem beside the drone: its first datagram is logged, once per
  // source address (of a bounded number).
  void noteOtherSource(const DatagramPeer& from) {
    if (std::find(otherSources_.begin(), otherSources_.end(), from) != otherSources_.end()) return;
    if (otherSources_.size() >= kMaxOtherSources) return;
    otherSources_.push_back(from);
    clilog::Logf("%s: forwarding datagrams from %s too — not the drone %s, replies stay with the drone",
                 name_, detail::EndpointText(DatagramPeerHost(from), from.port),
                 DatagramPeerHost(*droneTo_).toString().toStdString());
  }

  // Pushed by the control reader on the engine thread: served at once, without a queued call
  // (an eventfd write, a read and a wake-up per datagram). From another thread, or from inside a
  // pass, a queued call serves it.
  void wake() {
    if (!draining_ && QThread::currentThread() == anchor_.thread()) {
      drain();
      return;
    }
    postDrain();
  }

  void postDrain() {
    if (drainPosted_.exchange(true) || closed_) return;
    QMetaObject::invokeMethod(
        &anchor_,
        [this] {
          drainPosted_ = false;
          drain();
        },
        Qt::QueuedConnection);
  }

  void drain() {
    if (closed_ || !inbound_ || draining_) return;
    if (TunnelDrainPaused()) {
      // A full queue accepts no push, so no wake-up would come after the pause: look again.
      if (drainPosted_.exchange(true)) return;
      QTimer::singleShot(kPausedDrainRetry, &anchor_, [this] {
        drainPosted_ = false;
        drain();
      });
      return;
    }
    InboundQueue q = inbound_;  // a re-attach inside the loop must not free the queue under us
    draining_ = true;
    for (std::size_t n = 0; !closed_; ++n) {
      if (n == kDrainBatch) {  // a flood yields to the listener and the timers
        draining_ = false;
        postDrain();
        return;
      }
      std::optional<Bytes> d = q->TryPop();
      if (!d) break;
      toDrone(*d);
      q->Recycle(std::move(*d));
    }
    draining_ = false;
  }

  void toDrone(const Bytes& datagram) {
    ++c_.serverReads;
    regObserved_->store(true, std::memory_order_release);
    mavlink::Log(logger_, datagram, mavlink::DirGCSToDrone);
    if (auto r = writeTo(datagram, lastDrone_ ? lastDrone_ : droneTo_); !r) {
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
    if (auto r = writeTo(hb, droneTo_); !r) {
      ++c_.listenWriteErrors;
      clilog::Logf("%s: heartbeat send error: %v", name_, r.error());
      return;
    }
    ++c_.heartbeatsSent;
    ++c_.listenWrites;
  }

  Result<void> writeTo(ByteView datagram, const std::optional<DatagramPeer>& to) {
    if (!to) return Error::New("missing address");
    if (auto r = reader_->WriteTo(datagram, *to); !r) {
      return Error::New(clilog::Format("write udp %s: %s",
                                       detail::EndpointText(DatagramPeerHost(*to), to->port),
                                       r.error().Message()));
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
  bool droneIPOnly_ = false;  // the drone address names one IP: only it sets the return address
  std::optional<DatagramPeer> droneTo_;  // the configured drone address, for writes and the IP check
  std::unique_ptr<QUdpSocket> sock_;
  mavlink::Logger* logger_;
  const UDPRelayOptions options_;
  const Clock& clock_;
  ScopePtr scope_;
  Scope::HookID hook_ = 0;

  ServerSender send_;
  InboundQueue inbound_;
  std::optional<DatagramPeer> lastDrone_;
  std::uint64_t toServer_ = 0;
  std::uint64_t fromServer_ = 0;
  UDPRelayCounters c_;
  std::vector<DatagramPeer> otherSources_;  // logged already
  std::uint32_t heartbeatSeq_ = 0;
  std::shared_ptr<std::atomic<bool>> regObserved_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<Clock::Steady> lastClosedLog_;
  bool nilRun_ = false;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<bool> drainPosted_{false};  // set from a pushing thread too
  bool draining_ = false;
  std::unique_ptr<UDPReader> reader_;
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
