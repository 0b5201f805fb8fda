#include "base/socket_error.h"

#include <QAbstractSocket>

namespace quibo {

std::string SocketErrorText(const QAbstractSocket& s, int code) {
  if (code != 0) return SystemErrorText(code);
  return s.errorString().toStdString();
}

qint64 WriteSocket(QAbstractSocket& s, const void* data, qint64 size, std::string& why,
                   int* code) {
  if (code) *code = 0;
  if (!s.isOpen() || s.state() == QAbstractSocket::UnconnectedState) {
    why = SystemErrorText(NotConnectedCode());
    if (code) *code = NotConnectedCode();
    return -1;
  }
  ClearSocketError();  // a code left by an earlier call must not be taken for this one's
  const qint64 n = s.write(static_cast<const char*>(data), size);
  if (n != size) {
    const int e = LastSocketError();
    why = SocketErrorText(s, e);
    if (code) *code = e;
  }
  return n;
}

}  // namespace quibo
