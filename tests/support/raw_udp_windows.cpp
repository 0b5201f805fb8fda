/*
 * Does the same job through Winsock, which has to be started before the first socket call. The
 * port is stored only after the bind and its lookup succeed, so an earlier return leaves the
 * object unbound.
 */
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/raw_udp.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace quibo::testsupport {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

SOCKET sock(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

}  // namespace

RawUDP::RawUDP() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  // Stored before the remaining steps so that the destructor closes the socket if one of them
  // fails.
  fd_ = static_cast<std::intptr_t>(s);
  // An ICMP refusal must not fail the next read (Windows reports it there by default).
  BOOL reset = FALSE;
  DWORD ignored = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &reset, sizeof reset, nullptr, 0, &ignored, nullptr, nullptr);
  u_long nonBlocking = 1;
  // Winsock's recv has no per-call flag like MSG_DONTWAIT, so the socket itself is switched to
  // non-blocking.
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return;
  sockaddr_in a = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  int len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  port_ = ntohs(a.sin_port);
}

RawUDP::~RawUDP() {
  if (fd_ != -1) ::closesocket(sock(fd_));
  WSACleanup();
}

long RawUDP::SendTo(std::uint16_t port, const void* data, std::size_t n) const {
  sockaddr_in a = loopback(port);
  return ::sendto(sock(fd_), static_cast<const char*>(data), static_cast<int>(n), 0,
                  reinterpret_cast<sockaddr*>(&a), sizeof a);
}

long RawUDP::TryRecv(void* buf, std::size_t n) const {
  const int got = ::recv(sock(fd_), static_cast<char*>(buf), static_cast<int>(n), 0);
  // An empty queue fails with WSAEWOULDBLOCK and a datagram larger than n with WSAEMSGSIZE; both
  // come back as -1.
  return got == SOCKET_ERROR ? -1 : got;
}

}  // namespace quibo::testsupport

#endif
