#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <optional>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "base/host_port.h"
#include "base/resolver.h"
#include "base/socket_error.h"
#include "base/udp_reader.h"
#include "base/udp_socket.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/proofs.h"
#include "proxyrun/proxyrun.h"
#include "udpreg/udpreg.h"

namespace quibo::proxyrun {
namespace {

constexpr std::size_t kForwardBufferBytes = 65535;
constexpr std::chrono::milliseconds kPausedDrainRetry{10};

// A failed read or write on a connected UDP socket, with the system's text for it (WriteSocket,
// the batched reader).
Error socketError(const char* op, const QUdpSocket& sock, const std::string& reason) {
  return Error::New(clilog::Format("%s udp %s: %s", op,
                                   detail::EndpointText(sock.peerAddress(), sock.peerPort()),
                                   reason));
}

// One plain forward's server-to-target side: drained from the tunnel's queue on the engine
// thread. It lives as long as the forward's socket, and the queue's wake-up hook holds only a
// pointer to it (small enough for std::function not to allocate per push).
struct ForwardDrain {
  QUdpSocket* sock = nullptr;
  std::weak_ptr<BoundedQueue<Bytes>> queue;
  std::weak_ptr<Scope> scope;
  std::shared_ptr<std::atomic<bool>> observed;
  std::uint16_t id = 0;
  std::shared_ptr<clilog::RateLimitedCounter> errors;
  std::atomic<bool> posted{false};

  ~ForwardDrain() {
    if (auto q = queue.lock()) q->SetWakeup(nullptr);
  }
  void wake() {
    if (posted.exchange(true)) return;
    QMetaObject::invokeMethod(sock, [this] { drain(); }, Qt::QueuedConnection);
  }
  void drain() {
    posted = false;
    auto q = queue.lock();
    auto s = scope.lock();
    if (!q || !s || s->Cancelled()) return;
    if (TunnelDrainPaused()) {
      // A full queue accepts no push, so no wake-up would come after the pause: look again.
      posted = true;
      QTimer::singleShot(kPausedDrainRetry, sock, [this] { drain(); });
      return;
    }
    while (std::optional<Bytes> d = q->TryPop()) {
      if (!sock->isOpen()) return;
      observed->store(true, std::memory_order_release);
      std::string why;
      const qint64 n = WriteSocket(*sock, d->data(), static_cast<qint64>(d->size()), why);
      if (n != static_cast<qint64>(d->size()) && errors->Tick()) {
        clilog::Logf("UDP tunnel %d: %v (error #%d)", id, socketError("write", *sock, why),
                     errors->Count());
      }
      q->Recycle(std::move(*d));
    }
  }
};

// The host and port of addr when its host is a name to look up: not empty, not "localhost"
// (which ParseUDPAddr knows), not an IP literal.
std::optional<std::pair<std::string, std::string>> nameToLookUp(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port) || host.empty() || host == "localhost") return std::nullopt;
  QHostAddress literal;
  if (literal.setAddress(QString::fromStdString(host))) return std::nullopt;
  return std::make_pair(host, port);
}

}  // namespace

Error Proxy::mavlinkRelayFailed(Error err) {
  streams_->mavlinkError = err.Message();
  return err;
}

void Proxy::startUDPConnect(const TunnelPtr& t) {
  const bool mav = IsMavlinkTarget(t->TargetAddr, droneMavlink_);
  // A MAVLink tunnel needs the drone's address only to make the generation's relay.
  std::optional<std::pair<std::string, std::string>> name;
  if (!mav) {
    name = nameToLookUp(t->TargetAddr);
  } else if (!mavlinkRelay_) {
    name = nameToLookUp(droneMavlink_);
  }
  if (!name) {
    answerTunnel(t, startUDPTunnel(t));
    return;
  }
  std::weak_ptr<Tunnel> weak = t;
  const Resolver resolve = resolve_ ? resolve_ : Resolver(SystemResolve);
  // A tunnel whose scope is still live belongs to a live generation: Close ends every tunnel's.
  resolve(name->first, [this, weak, mav, host = name->first,
                        port = name->second](Result<QHostAddress> r) {
    auto tt = weak.lock();
    if (!tt || tt->scope->Cancelled()) return;
    if (!r) {
      const Error err = clilog::Errorf("lookup %s: %w", host, r.error());
      answerTunnel(tt, mav ? mavlinkRelayFailed(clilog::Errorf(
                                 "create mavlink relay: %w",
                                 clilog::Errorf("resolve drone address: %w", err)))
                           : err);
      return;
    }
    answerTunnel(tt, startUDPTunnel(tt, JoinHostPort(detail::Unmapped(*r).toString().toStdString(),
                                                     port)));
  });
}

Result<void> Proxy::startUDPTunnel(const TunnelPtr& t, const std::string& resolved) {
  Bytes registration = protocol::BuildTunnelRegisterEnvelope(
      ByteView(reinterpret_cast<const std::uint8_t*>(apiKey_.data()), apiKey_.size()),
      protocol::RoleProxy, sessionID_, static_cast<std::uint8_t>(t->ID & 0xFF));
  const std::uint16_t id = t->ID;

  if (IsMavlinkTarget(t->TargetAddr, droneMavlink_)) {
    if (!mavlinkRelay_) {
      UDPRelayOptions opts;
      opts.clock = &clock_;
      opts.heartbeat = periods_.heartbeat;
      opts.counter_line = periods_.counter_line;
      opts.closed_log = periods_.closed_log;
      auto relay = NewUDPRelay(scope_, "MAVLink", mavlinkListen_,
                               resolved.empty() ? droneMavlink_ : resolved, mavLogger_.get(), opts);
      if (!relay) return mavlinkRelayFailed(clilog::Errorf("create mavlink relay: %w", relay.error()));
      mavlinkRelay_ = std::move(*relay);
      streams_->mavlinkError.clear();
    }
    mavlinkRelay_->SetServerSender(
        [this, id](ByteView d) -> Result<void> {
          if (auto r = sendV2TunnelData(id, d); !r) return r.error();
          return {};
        },
        t->inbound);
    mavlinkTunnel_ = t;
    if (!mavlinkStarted_) {
      mavlinkStarted_ = true;
      clilog::Logf("MAVLink relay started: listening on %s, drone at %s", mavlinkListen_,
                   droneMavlink_);
      mavlinkRelay_->Start();
    }
    (void)udpreg::Retry(t->scope, link_.socket(), std::move(registration),
                        mavlinkRelay_->RegObserved(),
                        clilog::Format("MAVLink proxy reg tunnel %d", id));
    return {};
  }

  // Sockets of forwards whose tunnel has ended are closed already; this is a safe place to free
  // them (no signal handler of theirs is running).
  udpForwards_.erase(std::remove_if(udpForwards_.begin(), udpForwards_.end(),
                                    [](const std::unique_ptr<QUdpSocket>& s) { return !s->isOpen(); }),
                     udpForwards_.end());

  auto target = detail::ParseUDPAddr(resolved.empty() ? t->TargetAddr : resolved);
  if (!target) return target.error();
  auto sock = std::make_unique<QUdpSocket>();
  sock->connectToHost(target->host, target->port);
  if (sock->state() != QAbstractSocket::ConnectedState) {
    return Error::New(clilog::Format("dial udp %s: %s", t->TargetAddr,
                                     sock->errorString().toStdString()));
  }
  PrepareUDPSocket(*sock);
  QUdpSocket* conn = sock.get();
  udpForwards_.push_back(std::move(sock));

  auto errors = std::make_shared<clilog::RateLimitedCounter>();
  relayChanToConn(t->scope, t->inbound, conn, t->regObserved, id, errors);
  relayConnToSender(
      t->scope, conn,
      [this, id](ByteView d) -> Result<void> {
        if (auto r = sendV2TunnelData(id, d); !r) return r.error();
        return {};
      },
      id, errors);
  // The forward ends with its tunnel: the socket closes and its queue is no longer drained.
  std::weak_ptr<BoundedQueue<Bytes>> weakQueue = t->inbound;
  QPointer<QUdpSocket> guard(conn);
  t->scope->OnCancel([weakQueue, guard] {
    if (auto q = weakQueue.lock()) q->SetWakeup(nullptr);
    if (guard) guard->close();
  });
  (void)udpreg::Retry(t->scope, link_.socket(), std::move(registration), t->regObserved,
                      clilog::Format("UDP proxy reg tunnel %d", id));
  return {};
}

// Server to target: the tunnel's queue is drained from a queued call, never from inside the
// control reader that fills it. A failed write is counted and the next datagram tried.
void Proxy::relayChanToConn(const ScopePtr& scope, const InboundQueue& inbound, QUdpSocket* conn,
                            std::shared_ptr<std::atomic<bool>> observed, std::uint16_t id,
                            std::shared_ptr<clilog::RateLimitedCounter> errors) {
  auto* drain = new ForwardDrain;
  drain->sock = conn;
  drain->queue = inbound;
  drain->scope = scope;
  drain->observed = std::move(observed);
  drain->id = id;
  drain->errors = std::move(errors);
  QObject::connect(conn, &QObject::destroyed, [drain] { delete drain; });
  inbound->SetWakeup([drain] { drain->wake(); });
  drain->wake();  // datagrams that arrived before the tunnel started
}

// Target to server. The reader reads until nothing is left, so a refusal (an ICMP
// port-unreachable for an earlier datagram) is consumed, counted, and the next datagram read.
void Proxy::relayConnToSender(const ScopePtr& scope, QUdpSocket* conn, ServerSender send,
                              std::uint16_t id,
                              std::shared_ptr<clilog::RateLimitedCounter> errors) {
  std::weak_ptr<Scope> weakScope = scope;
  auto live = [weakScope, conn] {
    auto s = weakScope.lock();
    return s && !s->Cancelled() && conn->isOpen();
  };
  auto* reader = new UDPReader(
      *conn,
      [live, send = std::move(send), id, errors](ByteView d, const DatagramPeer&) {
        if (!live()) return false;
        if (auto r = send(d); !r) {
          if (errors->Tick()) {
            clilog::Logf("UDP tunnel %d: send to server: %v (error #%d)", id, r.error(),
                         errors->Count());
          }
        }
        return true;
      },
      [live, conn, id, errors](const Error& e) {
        if (!live()) return false;
        if (errors->Tick()) {
          clilog::Logf("UDP tunnel %d: %v (error #%d)", id, socketError("read", *conn, e.Message()),
                       errors->Count());
        }
        return true;
      },
      kForwardBufferBytes);
  QObject::connect(conn, &QObject::destroyed, [reader] { delete reader; });
  reader->Start();
}

}  // namespace quibo::proxyrun
