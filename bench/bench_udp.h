#pragma once

// What the UDP benchmarks share: the Qt application they need before any event-loop thread
// starts, a plain loopback socket for the outside ends of a path, a free port, and the latency
// counters. Linux only, like the socat baselines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace quibo::bench {

// The program's one application object; call it before starting any thread with an event loop.
inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

// A plain UDP socket on 127.0.0.1.
struct Sock {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Sock(std::uint16_t bindPort = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a = to(bindPort);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  static sockaddr_in to(std::uint16_t p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    return a;
  }
  bool send(const void* d, std::size_t n, std::uint16_t p) const {
    sockaddr_in a = to(p);
    return ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(n);
  }
  // -1 on time-out.
  ssize_t recv(void* d, std::size_t n, int timeoutMs, std::uint16_t* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t r = ::recvfrom(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = ntohs(a.sin_port);
    return r;
  }
};

inline std::uint16_t freePort() {
  Sock s;
  return s.port;
}

// Median and p99 of the round trips, in microseconds.
inline void reportLatencies(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) {
    state.SkipWithError("no round trip completed");
    return;
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["trips"] = static_cast<double>(us.size());
}

}  // namespace quibo::bench
