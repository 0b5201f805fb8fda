/*
 * Opens an IPv4 UDP socket on a loopback port picked by the system, and records the port last. A
 * constructor that stops early therefore leaves port 0, which Bound() reports, while the
 * destructor still closes a descriptor already stored.
 */
#ifndef _WIN32

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/raw_udp.h"

namespace quibo::testsupport {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

RawUDP::RawUDP() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  fd_ = fd;
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // The address asked for port 0; getsockname overwrites it with the port actually given.
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  port_ = ntohs(a.sin_port);
}

RawUDP::~RawUDP() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

long RawUDP::SendTo(std::uint16_t port, const void* data, std::size_t n) const {
  sockaddr_in a = loopback(port);
  return ::sendto(static_cast<int>(fd_), data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

long RawUDP::TryRecv(void* buf, std::size_t n) const {
  return ::recv(static_cast<int>(fd_), buf, n, MSG_DONTWAIT);
}

}  // namespace quibo::testsupport

#endif
