#pragma once

// "host:port" texts of the simulator's endpoints turned into socket addresses.

#include <QHostAddress>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace quibo::simulator::detail {

struct sockAddr {
  QHostAddress host;
  std::uint16_t port = 0;
};

// Resolves "host:port" (port 0 allowed: any free one); an empty host is every address. A host
// name is looked up without blocking the calling thread's event loop for others.
Result<sockAddr> resolveAddr(const std::string& text);

// "127.0.0.1:40123"; IPv4-mapped addresses shown as IPv4.
std::string addrText(const QHostAddress& host, std::uint16_t port);

}  // namespace quibo::simulator::detail
