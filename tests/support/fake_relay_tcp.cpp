// The fake relay server's TCP tunnel listener: every connection must open with the 42-byte
// TCP-connect proof; after it the byte stream is bridged to the configured target until either
// side closes.

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace quibo::testsupport {

namespace wire = fakewire;

// Lives on the server thread under live_, with both sockets as its children.
struct FakeRelayServer::TcpLink : QObject {
  explicit TcpLink(QObject* parent) : QObject(parent) {}
  std::size_t index = 0;  // into state_.tcp
  QTcpSocket* engine = nullptr;
  QTcpSocket* target = nullptr;
  bool prefix_done = false;
  bool target_up = false;
  bool engine_gone = false;  // the engine closed before the target connected
  bool closing = false;
  QByteArray pending;  // prefix bytes so far, then bytes waiting for the target
  bool rtsp = false;           // an RTSP connection: bridged to its partner, not to the target
  TcpLink* partner = nullptr;  // the other side's connection once paired
  bool gone_while_held = false;  // the engine closed during HoldTcp
};

void FakeRelayServer::SetTcpTarget(const QHostAddress& host, quint16 port) {
  std::lock_guard lock(mu_);
  tcp_target_ = Sender{host, port};
}

std::vector<FakeTcpConnection> FakeRelayServer::TcpConnections() const {
  std::lock_guard lock(mu_);
  return state_.tcp;
}

void FakeRelayServer::HoldTcp(bool held) {
  runOnServer([this, held] {
    tcp_held_ = held;
    if (held) return;
    // Copied first: a close may release links from the set.
    const std::set<TcpLink*> links = tcp_links_;
    for (TcpLink* link : links) {
      if (tcp_links_.count(link) == 0) continue;
      if (link->target != nullptr && link->target_up) onTargetReadable(link);
      onTcpReadable(link);
      if (link->gone_while_held) onTcpDisconnected(link);
    }
  });
}

std::size_t FakeRelayServer::TcpLinksHeld() const {
  std::size_t n = 0;
  runOnServer([&] { n = tcp_links_.size(); });
  return n;
}

void FakeRelayServer::onTcpConnection() {
  while (tcp_ != nullptr && tcp_->hasPendingConnections()) {
    QTcpSocket* s = tcp_->nextPendingConnection();
    auto* link = new TcpLink(live_);
    tcp_links_.insert(link);
    s->setParent(link);
    link->engine = s;
    {
      std::lock_guard lock(mu_);
      link->index = state_.tcp.size();
      state_.tcp.push_back({});
    }
    changed_.notify_all();
    QObject::connect(s, &QTcpSocket::readyRead, link, [this, link] { onTcpReadable(link); });
    QObject::connect(s, &QTcpSocket::disconnected, link, [this, link] { onTcpDisconnected(link); });
    if (s->bytesAvailable() > 0) onTcpReadable(link);
  }
}

void FakeRelayServer::onTargetReadable(TcpLink* link) {
  if (tcp_held_) return;
  const QByteArray b = link->target->readAll();
  if (link->closing) return;
  link->engine->write(b);
  {
    std::lock_guard lock(mu_);
    state_.tcp[link->index].bytes_from_target += static_cast<std::size_t>(b.size());
  }
  changed_.notify_all();
}

void FakeRelayServer::onTcpDisconnected(TcpLink* link) {
  if (tcp_held_) {
    link->gone_while_held = true;
    return;
  }
  link->gone_while_held = false;
  onTcpReadable(link);
  if (link->target != nullptr && !link->target_up) {
    link->engine_gone = true;  // closed once what it sent has reached the target
    return;
  }
  closeTcpLink(link);
}

void FakeRelayServer::onTcpReadable(TcpLink* link) {
  if (link->closing || tcp_held_) return;
  link->pending += link->engine->readAll();
  if (!link->prefix_done) {
    if (static_cast<std::size_t>(link->pending.size()) < wire::TCPConnectPrefixLen) return;
    const QByteArray prefix = link->pending.left(static_cast<qsizetype>(wire::TCPConnectPrefixLen));
    link->pending.remove(0, static_cast<qsizetype>(wire::TCPConnectPrefixLen));
    FakeProofCheck check;
    std::optional<Sender> target;
    bool rtsp = false;
    {
      std::lock_guard lock(mu_);
      check = checkTunnelProofLocked(
          ByteView(reinterpret_cast<const std::uint8_t*>(prefix.data()),
                   static_cast<std::size_t>(prefix.size())),
          "tcp-connect", wire::TypeTCPTunnelConnect, 0);
      state_.tcp[link->index].prefix_complete = true;
      state_.tcp[link->index].proof = check;
      target = tcp_target_;
      rtsp = rtsp_.has_value();
    }
    changed_.notify_all();
    link->prefix_done = true;
    if (!check.ok) {
      closeTcpLink(link);
      return;
    }
    if (rtsp) {
      link->rtsp = true;
      std::vector<Out> out;
      TcpLink* partner = nullptr;
      {
        std::lock_guard lock(mu_);
        partner = rtspProvenLocked(link, check, out);
      }
      changed_.notify_all();
      for (Out& o : out) send(std::move(o.bytes), o.to.host, o.to.port);
      if (partner != nullptr) {
        link->partner = partner;
        partner->partner = link;
        onTcpReadable(partner);  // what the client sent while it waited
      }
    } else if (target) {
      link->target = new QTcpSocket(link);
      QObject::connect(link->target, &QTcpSocket::connected, link, [this, link] {
        link->target_up = true;
        {
          std::lock_guard lock(mu_);
          state_.tcp[link->index].bridged = true;
        }
        changed_.notify_all();
        onTcpReadable(link);
        if (link->engine_gone) closeTcpLink(link);
      });
      QObject::connect(link->target, &QTcpSocket::readyRead, link,
                       [this, link] { onTargetReadable(link); });
      QObject::connect(link->target, &QTcpSocket::disconnected, link, [this, link] {
        const QByteArray b = link->target->readAll();
        if (!b.isEmpty() && !link->closing) link->engine->write(b);
        closeTcpLink(link);
      });
      QObject::connect(link->target, &QTcpSocket::errorOccurred, link,
                       [this, link](QAbstractSocket::SocketError) {
                         if (!link->target_up) closeTcpLink(link);  // could not connect
                       });
      link->target->connectToHost(target->host, target->port);
    }
  }
  if (link->pending.isEmpty()) return;
  if (link->rtsp) {
    if (link->partner == nullptr || link->partner->closing) return;  // held until paired
    link->partner->engine->write(link->pending);
    {
      std::lock_guard lock(mu_);
      state_.tcp[link->index].bytes_to_target += static_cast<std::size_t>(link->pending.size());
      state_.tcp[link->partner->index].bytes_from_target +=
          static_cast<std::size_t>(link->pending.size());
    }
    link->pending.clear();
    changed_.notify_all();
    return;
  }
  if (link->target == nullptr) {
    std::lock_guard lock(mu_);
    state_.tcp[link->index].bytes_to_target += static_cast<std::size_t>(link->pending.size());
    link->pending.clear();
  } else if (link->target_up) {
    link->target->write(link->pending);
    std::lock_guard lock(mu_);
    state_.tcp[link->index].bytes_to_target += static_cast<std::size_t>(link->pending.size());
    link->pending.clear();
  }
  changed_.notify_all();
}

void FakeRelayServer::closeTcpLink(TcpLink* link) {
  if (link->closing) return;
  link->closing = true;
  // disconnectFromHost writes what is still buffered before it closes. The link itself goes
  // with live_ (Down, Stop), so no socket is deleted under its own signal.
  link->engine->disconnectFromHost();
  if (link->target != nullptr) link->target->disconnectFromHost();
  {
    std::lock_guard lock(mu_);
    state_.tcp[link->index].closed = true;
    if (link->rtsp) rtspClosedLocked(link);
    if (link->partner != nullptr) ++rtsp_stats_.pairs_closed;
  }
  changed_.notify_all();
  if (TcpLink* partner = link->partner) {
    link->partner = nullptr;
    partner->partner = nullptr;
    closeTcpLink(partner);
  }
  releaseWhenFlushed(link);
}

void FakeRelayServer::tcpAbortAll() {
  // Out of the set first: an abort's state change may release its link from it.
  std::set<TcpLink*> links;
  links.swap(tcp_links_);
  for (TcpLink* link : links) {
    for (QTcpSocket* s : {link->engine, link->target}) {
      if (s != nullptr) s->abort();
    }
    link->deleteLater();
  }
}

void FakeRelayServer::releaseWhenFlushed(TcpLink* link) {
  const auto flushed = [link] {
    const auto gone = [](const QTcpSocket* s) {
      return s == nullptr || s->state() == QAbstractSocket::UnconnectedState;
    };
    return gone(link->engine) && gone(link->target);
  };
  // Later, not at once: the link may be closing inside a signal of its own sockets.
  const auto release = [this, link] {
    if (tcp_links_.erase(link) > 0) link->deleteLater();
  };
  if (flushed()) {
    release();
    return;
  }
  for (QTcpSocket* s : {link->engine, link->target}) {
    if (s == nullptr) continue;
    QObject::connect(s, &QAbstractSocket::stateChanged, link,
                     [flushed, release](QAbstractSocket::SocketState) {
                       if (flushed()) release();
                     });
  }
}

}  // namespace quibo::testsupport
