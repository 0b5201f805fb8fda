#pragma once

// Socket addresses <-> DatagramPeer, shared by the platform files of the UDP reader. Include it
// after the platform's socket headers (sys/socket.h and netinet/in.h, or winsock2.h and
// ws2tcpip.h): both name the structures and fields alike.

#include <cstring>

#include "base/udp_reader.h"

namespace quibo::detail {

inline DatagramPeer peerOf(const sockaddr_storage& a) {
  DatagramPeer p;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    std::memcpy(p.ip.data(), &in.sin_addr, 4);
    p.port = ntohs(in.sin_port);
    return p;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    p.port = ntohs(in6.sin6_port);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, 12) == 0) {  // IPv4 on a dual-stack socket
      std::memcpy(p.ip.data(), b + 12, 4);
      return p;
    }
    std::memcpy(p.ip.data(), b, 16);
    p.v6 = true;
  }
  return p;
}

// The address to send to from a socket of the given family (4 or 6; IPv4 goes IPv4-mapped on
// an IPv6 socket). Its length, or 0 when an IPv6 peer meets an IPv4 socket.
inline int sockaddrOf(const DatagramPeer& to, int family, sockaddr_storage& a) {
  a = sockaddr_storage{};
  if (family == 4) {
    if (to.v6) return 0;
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(to.port);
    std::memcpy(&in.sin_addr, to.ip.data(), 4);
    return static_cast<int>(sizeof(sockaddr_in));
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(to.port);
  auto* b = reinterpret_cast<std::uint8_t*>(&in6.sin6_addr);
  if (to.v6) {
    std::memcpy(b, to.ip.data(), 16);
  } else {
    b[10] = 0xFF;
    b[11] = 0xFF;
    std::memcpy(b + 12, to.ip.data(), 4);
  }
  return static_cast<int>(sizeof(sockaddr_in6));
}

}  // namespace quibo::detail
