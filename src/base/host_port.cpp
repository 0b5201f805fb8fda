/*
 * Splits, checks and joins host and port texts; splitting only finds the two parts, so the port it
 * hands back may be empty or not a number until ParsePort accepts it.
 */
#include "base/host_port.h"

namespace quibo {

bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  auto c = addr.rfind(':');
  // The first and last colon must be the same one, so a bare "::1" is refused.
  if (c == std::string::npos || addr.find(':') != c) return false;
  host = addr.substr(0, c);
  port = addr.substr(c + 1);
  return true;
}

std::optional<std::uint16_t> ParsePort(const std::string& port) {
  // Five digits reach at most 99999, so v cannot overflow.
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace quibo
