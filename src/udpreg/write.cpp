#include <QAbstractSocket>
#include <QHostAddress>
#include <QUdpSocket>
#include <cerrno>
#include <string>
#include <system_error>

#include "udpreg/udpreg.h"

namespace quibo::udpreg::detail {
namespace {

bool closed(const QUdpSocket* s) {
  return s == nullptr || !s->isOpen() || s->state() == QAbstractSocket::UnconnectedState;
}

std::string endpoint(const QHostAddress& host, quint16 port) {
  std::string h = host.toString().toStdString();
  if (host.protocol() == QAbstractSocket::IPv6Protocol) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace

Result<void> writeDatagram(QUdpSocket* control, ByteView datagram) {
  if (closed(control)) return ErrSocketClosed;
  const auto size = static_cast<qint64>(datagram.size());
  // Qt reports some refusals (an ICMP port-unreachable for an earlier datagram) only as an
  // unknown error; the C library's errno still names them where the platform sets it.
  errno = 0;
  qint64 n = control->write(reinterpret_cast<const char*>(datagram.data()), size);
  const int saved = errno;
  if (n == size) return {};
  if (closed(control)) return ErrSocketClosed;

  std::string reason;
  if (n >= 0) {
    reason = "wrote " + std::to_string(n) + " of " + std::to_string(size) + " bytes";
  } else if (saved != 0) {
    reason = std::generic_category().message(saved);
  } else {
    reason = control->errorString().toStdString();
  }
  return Error::New("write udp " + endpoint(control->localAddress(), control->localPort()) + "->" +
                        endpoint(control->peerAddress(), control->peerPort()) + ": " + reason,
                    &ErrWrite);
}

}  // namespace quibo::udpreg::detail
