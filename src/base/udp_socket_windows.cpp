#ifdef _WIN32

#include "base/winsock.h"
#include <mstcpip.h>

#include <QUdpSocket>
#include <QVariant>

#include "base/udp_socket.h"

#ifdef _MSC_VER
#pragma comment(lib, "Ws2_32.lib")  // WSAIoctl
#endif

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace quibo {

void PrepareUDPSocket(QUdpSocket& sock) {
  sock.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                       QVariant(kUDPReceiveBufferBytes));
  const qintptr fd = sock.socketDescriptor();
  if (fd == -1) return;
  // Otherwise Windows reports an ICMP port-unreachable for an earlier datagram as WSAECONNRESET
  // on the next receive, and Qt treats that as a failed read.
  BOOL report = FALSE;
  DWORD returned = 0;
  (void)WSAIoctl(static_cast<SOCKET>(fd), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0,
                 &returned, nullptr, nullptr);
}

// Qt maps DontShareAddress to SO_EXCLUSIVEADDRUSE on Windows: no other process can bind the
// port, not even with SO_REUSEADDR.
QAbstractSocket::BindMode ListenBindMode() { return QAbstractSocket::DontShareAddress; }

}  // namespace quibo

#endif  // _WIN32
