/*
 * Implements the socket error helpers on Winsock's per-thread last error, with the texts taken
 * from the system's message table.
 */
#ifdef _WIN32

#include "base/winsock.h"
#include <windows.h>

#include <QString>

#include "base/socket_error.h"

namespace quibo {

int LastSocketError() { return WSAGetLastError(); }
void ClearSocketError() { WSASetLastError(0); }
int NotConnectedCode() { return WSAENOTCONN; }
bool IsRefusalCode(int code) { return code == WSAECONNREFUSED || code == WSAECONNRESET; }

std::string SystemErrorText(int code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "error " + std::to_string(code);
  QString text = QString::fromWCharArray(buf, static_cast<int>(n)).trimmed();
  LocalFree(buf);
  // System messages end in a full stop and a line break; trimmed() has taken the break, and the
  // stop goes too.
  if (text.endsWith('.')) text.chop(1);
  return text.toStdString();
}

}  // namespace quibo

#endif  // _WIN32
