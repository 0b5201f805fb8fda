// The local MAVLink endpoint of a kind-2 tunnel: server datagrams go to the ground station, the
// ground station's datagrams go to the server as tunnel data; the return address is learned
// from whoever sends, except the program's own senders (Config::ownSender).

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include "base/host_port.h"
#include "base/udp_reader.h"
#include "base/udp_socket.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "mavlink/logger.h"
#include "protocol/proofs.h"
#include "udpreg/udpreg.h"

namespace quibo::clientrun {
namespace {

constexpr std::size_t kReadBufferBytes = 65535;

// An IPv4 peer seen through a dual-stack socket is shown and compared as IPv4.
QHostAddress plain(const QHostAddress& a) {
  bool ok = false;
  const quint32 v4 = a.toIPv4Address(&ok);
  return ok ? QHostAddress(v4) : a;
}

std::string addrText(const UDPAddr& a) {
  return JoinHostPort(plain(a.host).toString().toStdString(), std::to_string(a.port));
}

}  // namespace

void Client::openUDPListen(const TunnelPtr& t) {
  std::string host = "127.0.0.1", port;
  if (!SplitHostPort(mavlinkListen_, host, port)) host = "127.0.0.1";
  QHostAddress literal(QHostAddress::Any);
  if (host.empty() || literal.setAddress(QString::fromStdString(host))) {
    answerTunnel(t, startUDPListen(t, host, literal));
    return;
  }
  // A name ("localhost", the machine's own name): looked up without holding the engine thread.
  // A tunnel whose scope is still live belongs to a live generation: Close ends every tunnel's.
  std::weak_ptr<Tunnel> weak = t;
  resolve_(host, [this, weak, host](Result<QHostAddress> r) {
    auto tt = weak.lock();
    if (!tt || tt->scope->Cancelled()) return;
    if (!r) {
      answerTunnel(tt, clilog::Errorf("listen local: %w", clilog::Errorf("lookup %s: %w", host, r.error())));
      return;
    }
    bool v4 = false;
    const quint32 ip = r->toIPv4Address(&v4);
    const QHostAddress addr = v4 ? QHostAddress(ip) : *r;
    answerTunnel(tt, startUDPListen(tt, addr.toString().toStdString(), addr));
  });
}

Result<void> Client::startUDPListen(const TunnelPtr& t, const std::string& host,
                                    const QHostAddress& bindAddr) {
  auto sock = std::make_unique<QUdpSocket>();
  // Exclusive: a second endpoint on the same port must fail rather than share the datagrams.
  if (!sock->bind(bindAddr, t->LocalPort, ListenBindMode())) {
    return clilog::Errorf(
        "listen local: %w",
        Error::New(clilog::Format("listen udp %s: %s", JoinHostPort(host, std::to_string(t->LocalPort)),
                                  sock->errorString().toStdString())));
  }
  PrepareUDPSocket(*sock);
  t->localConn = std::move(sock);
  t->scope->Own(t->localConn.get());

  Bytes reg = protocol::BuildTunnelRegisterEnvelope(
      AsBytes(apiKey_), protocol::RoleClient, sessionID_, static_cast<std::uint8_t>(t->ID & 0xFF));
  (void)udpreg::Retry(t->scope, link_.socket(), std::move(reg), t->regObserved,
                      clilog::Format("MAVLink client reg tunnel %d", t->ID),
                      periods_.tunnel_registration);

  const std::string boundPort = std::to_string(t->localConn->localPort());
  const std::string bound = host.empty() ? std::string(":").append(boundPort) : JoinHostPort(host, boundPort);
  clilog::Logf("MAVLink tunnel ready (v2 mux): listening on %s", bound);
  relayUDPListen(t);
  return {};
}

void Client::relayUDPListen(const TunnelPtr& t) {
  if (gcsMavlink_) {
    t->gcsAddr = *gcsMavlink_;
    clilog::Logf("MAVLink: using default GCS address %s for unsolicited telemetry",
                 addrText(*gcsMavlink_));
  }
  std::weak_ptr<Tunnel> weak = t;
  QUdpSocket* sock = t->localConn.get();
  Tunnel* raw = t.get();  // the reader is the tunnel's: it dies first
  t->localReader = std::make_unique<UDPReader>(
      *sock,
      [this, raw](ByteView d, const DatagramPeer& from) { return fromGCS(*raw, d, from); },
      [raw](const Error& e) {
        if (raw->scope->Cancelled() || !raw->localConn) return false;
        clilog::Logf("MAVLink read error: %v", e);
        return true;
      },
      kReadBufferBytes);
  QObject::connect(sock, &QUdpSocket::errorOccurred, sock,
                   [weak](QAbstractSocket::SocketError) {
                     auto tt = weak.lock();
                     if (!tt || tt->scope->Cancelled() || !tt->localConn) return;
                     clilog::Logf("MAVLink read error: %v",
                                  Error::New(tt->localConn->errorString().toStdString()));
                   });

  t->counterLine = std::make_unique<QTimer>();
  t->counterLine->setInterval(periods_.mavlink_counter_line);
  QObject::connect(t->counterLine.get(), &QTimer::timeout, t->counterLine.get(), [this, weak] {
    auto tt = weak.lock();
    if (!tt || tt->scope->Cancelled()) return;
    clilog::Logf("[MAVLink] to_server=%d from_server=%d", mavToServer_, mavFromServer_);
  });
  t->counterLine->start();
  t->scope->Own(t->counterLine.get());

  // Pushed by the control reader on this thread, a datagram is written at once; from another
  // thread, or from inside a pass, a queued call serves it. The hook holds two plain pointers,
  // small enough for std::function not to allocate on each push's copy; the tunnel takes it off
  // when it goes.
  t->inbound->SetWakeup([this, raw] {
    if (!raw->draining && raw->localConn && QThread::currentThread() == raw->localConn->thread()) {
      drainToGCS(*raw);
      return;
    }
    if (raw->drainPosted || !raw->localConn) return;
    raw->drainPosted = true;
    std::weak_ptr<Tunnel> w = raw->weak_from_this();
    QMetaObject::invokeMethod(
        raw->localConn.get(),
        [this, w] {
          if (auto t2 = w.lock()) {
            t2->drainPosted = false;
            drainToGCS(*t2);
          }
        },
        Qt::QueuedConnection);
  });
  // The reader first: it owns the descriptor that writes to the ground station go out on.
  t->localReader->Start();
  drainToGCS(*t);  // what arrived before the endpoint was up
}

void Client::drainToGCS(Tunnel& t) {
  if (t.scope->Cancelled() || !t.localConn || t.draining) return;
  const std::shared_ptr<BoundedQueue<Bytes>> q = t.inbound;
  t.draining = true;
  while (std::optional<Bytes> d = q->TryPop()) {
    writeToGCS(t, *d);
    q->Recycle(std::move(*d));
    if (t.scope->Cancelled() || !t.localConn) break;
  }
  t.draining = false;
}

void Client::writeToGCS(Tunnel& t, ByteView d) {
  t.regObserved->store(true, std::memory_order_release);
  if (!t.gcsAddr) return;  // nobody to send to yet
  mavlink::Log(mavLogger_.get(), d, mavlink::DirDroneToGCS);
  if (auto r = t.localReader->WriteTo(d, DatagramPeerOf(t.gcsAddr->host, t.gcsAddr->port)); !r) {
    clilog::Logf("MAVLink write to GCS error: %v", r.error());
    return;
  }
  ++mavFromServer_;
}

bool Client::fromGCS(Tunnel& t, ByteView d, const DatagramPeer& from) {
  if (t.scope->Cancelled() || !t.localConn) return false;
  if (!t.gcsAddr || DatagramPeerOf(t.gcsAddr->host, t.gcsAddr->port) != from) {
    const UDPAddr src{DatagramPeerHost(from), from.port};
    // One of the program's own senders is relayed but never answered.
    if (!ownSender_ || !ownSender_(plain(src.host), src.port)) {
      if (t.gcsAddr) {
        clilog::Logf("MAVLink: GCS address updated from %s to %s", addrText(*t.gcsAddr),
                     addrText(src));
      }
      t.gcsAddr = src;
    }
  }
  if (auto r = sendV2TunnelData(t.ID, d); !r) {
    clilog::Logf("MAVLink write to server error: %v", r.error());
    return true;
  }
  ++mavToServer_;
  mavlink::Log(mavLogger_.get(), d, mavlink::DirGCSToDrone);
  return !t.scope->Cancelled() && t.localConn != nullptr;
}

}  // namespace quibo::clientrun
