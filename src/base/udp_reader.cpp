#include "base/udp_reader.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QUdpSocket>
#include <cstring>

#include "base/host_port.h"
#include "base/udp_send_batch.h"

namespace quibo {

namespace {
// Errors in a row after which a pass gives up until the next notification.
constexpr int kErrorsPerPass = 64;
// Datagrams one notification hands out at most: a flood on one socket leaves the loop a turn
// for the others. What is left fires the (level-triggered) notifier again at once.
constexpr std::size_t kDatagramsPerPass = 128;
}  // namespace

bool DatagramPeer::IsLoopback() const {
  if (!v6) return ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoop;
}

DatagramPeer DatagramPeerOf(const QHostAddress& host, quint16 port) {
  DatagramPeer p;
  p.port = port;
  bool v4 = false;
  const quint32 a = host.toIPv4Address(&v4);  // also unwraps ::ffff:a.b.c.d
  if (v4) {
    p.ip[0] = static_cast<std::uint8_t>(a >> 24);
    p.ip[1] = static_cast<std::uint8_t>(a >> 16);
    p.ip[2] = static_cast<std::uint8_t>(a >> 8);
    p.ip[3] = static_cast<std::uint8_t>(a);
    return p;
  }
  if (host.protocol() == QAbstractSocket::IPv6Protocol) {
    const Q_IPV6ADDR v6 = host.toIPv6Address();
    std::memcpy(p.ip.data(), &v6, 16);
    p.v6 = true;
  }
  return p;
}

QHostAddress DatagramPeerHost(const DatagramPeer& peer) {
  if (!peer.v6) {
    return QHostAddress((quint32(peer.ip[0]) << 24) | (quint32(peer.ip[1]) << 16) |
                        (quint32(peer.ip[2]) << 8) | quint32(peer.ip[3]));
  }
  Q_IPV6ADDR v6;
  std::memcpy(&v6, peer.ip.data(), 16);
  return QHostAddress(v6);
}

std::string DatagramPeerText(const DatagramPeer& peer) {
  return JoinHostPort(DatagramPeerHost(peer).toString().toStdString(), std::to_string(peer.port));
}

UDPReader::UDPReader(QUdpSocket& sock, OnDatagram onDatagram, OnError onError,
                     std::size_t maxDatagram)
    : sock_(sock),
      onDatagram_(std::move(onDatagram)),
      onError_(std::move(onError)),
      native_(newNative(maxDatagram)) {}

UDPReader::~UDPReader() { Stop(); }

bool UDPReader::live() const {
  return !stopped_ && notifier_ && sock_.socketDescriptor() == fd_ &&
         (sock_.state() == QAbstractSocket::BoundState ||
          sock_.state() == QAbstractSocket::ConnectedState);
}

void UDPReader::Start() {
  if (notifier_ || stopped_) return;
  fd_ = sock_.socketDescriptor();
  if (fd_ == -1) return;
  family_ = sock_.localAddress().protocol() == QAbstractSocket::IPv4Protocol ? 4 : 6;
  // Qt's own notifier would fire once more and then wait for one of Qt's reads to re-arm it;
  // ours is re-armed by every read that empties the socket.
  for (QSocketNotifier* n : sock_.findChildren<QSocketNotifier*>()) {
    if (n->type() == QSocketNotifier::Read && n->socket() == fd_) n->setEnabled(false);
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { ReadPending(); });
  // A closed socket's descriptor must not be watched: it may be another socket's soon.
  QObject::connect(&sock_, &QAbstractSocket::stateChanged, notifier_.get(),
                   [this](QAbstractSocket::SocketState s) {
                     if (s != QAbstractSocket::BoundState &&
                         s != QAbstractSocket::ConnectedState) {
                       Stop();
                     }
                   });
  ReadPending();
}

void UDPReader::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (notifier_) notifier_->setEnabled(false);
}

void UDPReader::ReadPending() {
  // What the handlers write on connected sockets goes out once per batch they were handed.
  UDPSendBatch::Pass pass;
  int errors = 0;
  std::size_t handed = 0;
  while (live()) {
    const int n = readBatch();
    if (n == 0) return;
    if (n < 0) {
      if (fatal_) {
        Stop();
        if (onError_) (void)onError_(err_);
        return;
      }
      if (onError_ && !onError_(err_)) return;
      if (++errors >= kErrorsPerPass) return;
      continue;
    }
    errors = 0;
    const bool full = static_cast<std::size_t>(n) == batchSize();
    for (int i = 0; i < n; ++i) {
      if (!onDatagram_(views_[static_cast<std::size_t>(i)], peers_[static_cast<std::size_t>(i)])) {
        return;
      }
    }
    UDPSendBatch::FlushAll();
    // A short batch emptied the socket; what arrives from now on fires the notifier again.
    if (!full) return;
    handed += static_cast<std::size_t>(n);
    if (handed >= kDatagramsPerPass) return;
  }
}

}  // namespace quibo
