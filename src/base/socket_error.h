#pragma once

// Qt's text for a refused or failed datagram write is "Unknown error": it keeps the system's code
// to itself. WriteSocket keeps the code of the failing call, so that a log line says what
// happened ("Connection refused"). socket_error_posix.cpp (errno) and socket_error_windows.cpp
// (WSAGetLastError) hold the two systems' halves.

#include <QtGlobal>
#include <string>

#include "base/error.h"

class QAbstractSocket;

namespace quibo {

// A read or write on a connected UDP socket that met the peer's refusal (ICMP port unreachable:
// nothing listens there any more). Carried by the errors of UDPReader; the text is the system's.
inline constexpr ErrorSentinel ErrRefused{"connection refused"};

// The calling thread's last socket error code, and setting it to 0.
int LastSocketError();
void ClearSocketError();
// The system's text for a non-zero code.
std::string SystemErrorText(int code);
// The system's code for a write on a socket that is not connected (ENOTCONN, WSAENOTCONN).
int NotConnectedCode();
// True for the codes of a refusal on a connected UDP socket (ECONNREFUSED; on Windows also
// WSAECONNRESET, its report of the same ICMP message).
bool IsRefusalCode(int code);

// The system's text for code when it is not 0, else Qt's text for the socket's last error.
std::string SocketErrorText(const QAbstractSocket& s, int code);

// QIODevice::write on s; when it writes less than size, why is set to the failure's text, taken
// from the system's code before anything else runs. A socket that is closed or not connected is
// refused by Qt without a system call (its text is then "Unknown error", or the code its warning
// left behind): why is the system's text for writing on an unconnected socket. A QTcpSocket only
// queues what it is given; a send that fails later reaches its errorOccurred. code, when given,
// gets the system's code of a failed write (0 when there was none).
qint64 WriteSocket(QAbstractSocket& s, const void* data, qint64 size, std::string& why,
                   int* code = nullptr);

}  // namespace quibo
