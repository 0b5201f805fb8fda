#pragma once

// Platform settings for the engines' UDP sockets, kept in one place: a large receive buffer
// everywhere; on Windows an ICMP port-unreachable must not fail the next read
// (SIO_UDP_CONNRESET off) and listening sockets are bound exclusively.

#include <QAbstractSocket>

class QUdpSocket;

namespace quibo {

inline constexpr int kUDPReceiveBufferBytes = 4 * 1024 * 1024;

// Applies the receive buffer and the platform's error behaviour. Call it once the socket is bound
// or connected (before that it has no native socket); errors of the options are ignored, the
// socket works without them.
void PrepareUDPSocket(QUdpSocket& sock);

// The bind mode of a listening socket: exclusive on Windows, no address sharing elsewhere.
QAbstractSocket::BindMode ListenBindMode();

}  // namespace quibo
