#pragma once

// What the UDP benchmarks share: the Qt application they need before any event-loop thread
// starts, a plain loopback socket for the outside ends of a path, a free port, a UDP echo, one
// timed round trip and the latency counters. Linux only, like the socat baselines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench_cpu.h"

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

// Takes every datagram (Echo's default).
inline bool anyDatagram(const std::uint8_t*, ssize_t) { return true; }

// A UDP echo on a thread of its own (bench-echo): sends every datagram that Accept takes back
// where it came from and leaves the rest alone.
template <bool (*Accept)(const std::uint8_t*, ssize_t) = anyDatagram>
class Echo {
 public:
  Echo() : thread_([this] { run(); }) { nameThread(thread_, "bench-echo"); }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  std::uint16_t port() const { return sock_.port; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::uint16_t from = 0;
      const ssize_t n = sock_.recv(buf.data(), buf.size(), 50, &from);
      if (n > 0 && Accept(buf.data(), n)) sock_.send(buf.data(), static_cast<std::size_t>(n), from);
    }
  }
  Sock sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One round trip of d from `from` to port, in microseconds from its send until a datagram that
// isEcho takes comes back to `from`; negative when it was lost (nothing for 1 s).
template <class IsEcho>
double roundTrip(const Sock& from, std::uint16_t port, const Bytes& d,
                 std::vector<std::uint8_t>& buf, IsEcho isEcho) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!from.send(d.data(), d.size(), port)) return -1;
  for (;;) {
    const ssize_t n = from.recv(buf.data(), buf.size(), 1000);
    if (n < 0) return -1;  // lost: not counted
    if (isEcho(buf.data(), n)) {
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
          .count();
    }
  }
}

// Sends d to port until a datagram that isEcho takes comes back (10 s at the most, a try each
// 100 ms): whether the whole path is up.
template <class IsEcho>
bool comesBack(const Sock& from, std::uint16_t port, const Bytes& d, IsEcho isEcho) {
  std::vector<std::uint8_t> buf(65536);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    from.send(d.data(), d.size(), port);
    const ssize_t n = from.recv(buf.data(), buf.size(), 100);
    if (n >= 0 && isEcho(buf.data(), n)) return true;
  }
  return false;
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
