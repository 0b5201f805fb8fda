/*
 * Implements the socket error helpers on errno, which each thread has for itself and a later call
 * may overwrite.
 */
#ifndef _WIN32

#include <cerrno>
#include <system_error>

#include "base/socket_error.h"

namespace quibo {

int LastSocketError() { return errno; }
void ClearSocketError() { errno = 0; }
int NotConnectedCode() { return ENOTCONN; }
bool IsRefusalCode(int code) { return code == ECONNREFUSED; }
std::string SystemErrorText(int code) { return std::generic_category().message(code); }

}  // namespace quibo

#endif  // _WIN32
