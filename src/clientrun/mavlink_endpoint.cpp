// The local MAVLink endpoint of a kind-2 tunnel: server datagrams go to the ground station, the
// ground station's datagrams go to the server as tunnel data; the return address is learned
// from whoever sends.

#include <QMetaObject>
#include <QTimer>
#include <QUdpSocket>

#include "base/host_port.h"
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

Result<void> Client::startUDPListen(const TunnelPtr& t) {
  std::string host = "127.0.0.1", port;
  if (!SplitHostPort(mavlinkListen_, host, port)) host = "127.0.0.1";
  QHostAddress bindAddr(QHostAddress::Any);
  if (!host.empty() && !bindAddr.setAddress(QString::fromStdString(host))) {
    return clilog::Errorf("listen local: %w",
                          Error::New(clilog::Format("bind address %q is not an IP address", host)));
  }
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
  QObject::connect(sock, &QUdpSocket::readyRead, sock, [this, weak] {
    if (auto tt = weak.lock()) readFromGCS(tt);
  });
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

  // The control reader only queues; the relay runs from the loop, once per burst.
  t->inbound->SetWakeup([this, weak] {
    auto tt = weak.lock();
    if (!tt || tt->drainPosted || !tt->localConn) return;
    tt->drainPosted = true;
    QMetaObject::invokeMethod(
        tt->localConn.get(),
        [this, weak] {
          if (auto t2 = weak.lock()) {
            t2->drainPosted = false;
            drainToGCS(t2);
          }
        },
        Qt::QueuedConnection);
  });
  drainToGCS(t);  // what arrived before the endpoint was up
  readFromGCS(t);
}

void Client::drainToGCS(const TunnelPtr& t) {
  if (t->scope->Cancelled() || !t->localConn) return;
  for (Bytes& d : t->inbound->Drain()) {
    t->regObserved->store(true, std::memory_order_release);
    if (!t->gcsAddr) continue;  // nobody to send to yet
    mavlink::Log(mavLogger_.get(), d, mavlink::DirDroneToGCS);
    const qint64 n = t->localConn->writeDatagram(reinterpret_cast<const char*>(d.data()),
                                                 static_cast<qint64>(d.size()), t->gcsAddr->host,
                                                 t->gcsAddr->port);
    if (n != static_cast<qint64>(d.size())) {
      clilog::Logf("MAVLink write to GCS error: %v",
                   Error::New(t->localConn->errorString().toStdString()));
      continue;
    }
    ++mavFromServer_;
  }
}

void Client::readFromGCS(const TunnelPtr& t) {
  if (endpointBuf_.size() < kReadBufferBytes) endpointBuf_.resize(kReadBufferBytes);
  while (t->localConn && !t->scope->Cancelled() && t->localConn->hasPendingDatagrams()) {
    QHostAddress from;
    quint16 fromPort = 0;
    const qint64 n = t->localConn->readDatagram(reinterpret_cast<char*>(endpointBuf_.data()),
                                                static_cast<qint64>(endpointBuf_.size()), &from,
                                                &fromPort);
    if (n < 0) break;
    UDPAddr src{plain(from), fromPort};
    if (!t->gcsAddr || !t->gcsAddr->host.isEqual(src.host, QHostAddress::ConvertV4MappedToIPv4) ||
        t->gcsAddr->port != src.port) {
      if (t->gcsAddr) {
        clilog::Logf("MAVLink: GCS address updated from %s to %s", addrText(*t->gcsAddr),
                     addrText(src));
      }
      t->gcsAddr = src;
    }
    const ByteView d(endpointBuf_.data(), static_cast<std::size_t>(n));
    if (auto r = sendV2TunnelData(t->ID, d); !r) {
      clilog::Logf("MAVLink write to server error: %v", r.error());
      continue;
    }
    ++mavToServer_;
    mavlink::Log(mavLogger_.get(), d, mavlink::DirGCSToDrone);
  }
}

}  // namespace quibo::clientrun
