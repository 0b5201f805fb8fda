#ifndef _WIN32

#include <QUdpSocket>
#include <QVariant>

#include "base/udp_socket.h"

namespace quibo {

void PrepareUDPSocket(QUdpSocket& sock) {
  sock.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                       QVariant(kUDPReceiveBufferBytes));
}

// Without ReuseAddressHint no SO_REUSEADDR is set, so a second socket cannot bind the same port.
QAbstractSocket::BindMode ListenBindMode() { return QAbstractSocket::DontShareAddress; }

}  // namespace quibo

#endif  // _WIN32
