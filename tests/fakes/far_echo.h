#pragma once

// Plain UDP on both ends of a field-link rig, for checking the link itself: a socket on the
// test side, and an echo on the far end (a socket of the rig's namespace served by a thread of
// the test) that counts what reaches it. Each datagram starts with a 4-byte tag; "MARK" is the
// last of a batch: the link keeps order, so once the marker is through, whatever of the batch
// is not through was lost.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quibo::testsupport {

inline sockaddr_in SockAddr(const QHostAddress& host, quint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host.toIPv4Address());
  return a;
}

inline quint16 LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

// Binds fd to host on a free port with a receive buffer that holds every batch the tests send
// (as root the system's limit does not apply), so no datagram is lost to the receiver itself.
inline bool BindUDP(int fd, const QHostAddress& host) {
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  const sockaddr_in a = SockAddr(host, 0);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

inline std::vector<char> Tagged(const char* tag, std::size_t size) {
  std::vector<char> d(std::max<std::size_t>(size, 4), 'x');
  std::memcpy(d.data(), tag, 4);
  return d;
}

inline bool IsMarker(const char* data, long n) { return n >= 4 && std::memcmp(data, "MARK", 4) == 0; }

class FarEcho {
 public:
  // Takes fd, bound; echo false: it only counts.
  FarEcho(int fd, bool echo) : fd_(fd), echo_(echo), thread_([this] { serve(); }) {}
  ~FarEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FarEcho(const FarEcho&) = delete;
  FarEcho& operator=(const FarEcho&) = delete;

  int Fd() const { return fd_; }
  // Datagrams received, markers included, and markers alone.
  long Received() const { return received_; }
  long Markers() const { return markers_; }

 private:
  void serve() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const long n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++received_;
      if (IsMarker(buf.data(), n)) ++markers_;
      if (echo_) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_;
  bool echo_;
  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::atomic<long> markers_{0};
  std::thread thread_;
};

// What a socket received until a marker came, a read failed, or the wait ran out.
struct Batch {
  long received = 0;  // before the marker
  bool marker = false;
  int error = 0;  // a socket error a read reported (ECONNREFUSED for an ICMP refusal)
};

inline Batch ReadUntilMarker(int fd, int timeout_ms = 20000) {
  Batch b;
  std::vector<char> buf(65536);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!b.marker && b.error == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const long n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) b.error = errno;
      continue;
    }
    if (IsMarker(buf.data(), n)) {
      b.marker = true;
    } else {
      ++b.received;
    }
  }
  return b;
}

}  // namespace quibo::testsupport
