#pragma once

// What the UDP rate benchmarks share: three chained socat forwarders as the baseline path, a
// counting receiver, the kernel's drop counter per socket, and the search for the highest rate
// that a path carries without loss. Linux only, like the socat baselines.

#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "bench_udp.h"

namespace quibo::bench {

// Datagrams the kernel dropped on the loopback UDP socket bound to port (a full receive buffer),
// from /proc/net/udp; 0 when there is no such socket.
inline double udpDrops(std::uint16_t port) {
  QFile f("/proc/net/udp");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray want =
      QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  double drops = 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> cols = line.simplified().split(' ');
    if (cols.size() >= 13 && cols[1].endsWith(want)) drops += cols.last().toDouble();
  }
  return drops;
}

// socat UDP forwarders in a chain (three unless told): datagrams sent to entry() reach target,
// and answers go back the same way.
class SocatChain {
 public:
  explicit SocatChain(std::uint16_t target, int forwarders = 3) {
    app();
    std::uint16_t next = target;
    for (int i = 0; i < forwarders; ++i) {
      const std::uint16_t listen = freePort();
      auto p = std::make_unique<QProcess>();
      p->start("socat",
               {QString("UDP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,rcvbuf=4194304").arg(listen),
                QString("UDP4:127.0.0.1:%1,rcvbuf=4194304").arg(next)});
      ok_ = ok_ && p->waitForStarted(5000);
      procs_.push_back(std::move(p));
      next = listen;
    }
    entry_ = next;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~SocatChain() {
    for (auto& p : procs_) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
  bool ok() const { return ok_; }
  std::uint16_t entry() const { return entry_; }

 private:
  std::vector<std::unique_ptr<QProcess>> procs_;
  std::uint16_t entry_ = 0;
  bool ok_ = true;
};

// Counts the datagrams that reach its socket and pass the check.
class Counter {
 public:
  using Check = std::function<bool(const std::uint8_t*, ssize_t)>;
  explicit Counter(Check check) : check_(std::move(check)), thread_([this] { run(); }) {}
  ~Counter() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return sock_.port; }
  const Sock& sock() const { return sock_; }
  std::uint64_t count() const { return count_; }
  void reset() { count_ = 0; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      ssize_t n = sock_.recv(buf.data(), buf.size(), 50);
      if (n > 0 && check_(buf.data(), n)) ++count_;
    }
  }
  Check check_;
  Sock sock_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

// One path under test: datagrams from `from` to port `to`, counted at `at`. next gives the i-th
// datagram of a trial. hops, when set, reads two counts along the way (e.g. the server's
// datagrams in and passed on) so that a lossy trial shows which hop lost.
struct RatePath {
  const Sock& from;
  std::uint16_t to;
  Counter& at;
  std::function<const Bytes&(std::uint64_t)> next;
  std::function<std::pair<std::uint64_t, std::uint64_t>()> hops;
  // When set, what arrived is read from here (a running total) instead of `at`.
  std::function<std::uint64_t()> arrivedTotal = {};
  std::chrono::seconds search_trial{2};
  std::chrono::seconds hold_trial{10};
  // The last trial that lost datagrams: sent, in at the first hop, passed on, arrived.
  std::uint64_t lossSent = 0, lossHopIn = 0, lossHopOut = 0, lossArrived = 0;
};

// Sends at pps for one trial, paced in slices of 200 us; true when everything arrived.
inline bool trial(RatePath& p, double pps, std::chrono::seconds length) {
  const auto hopsBefore = p.hops ? p.hops() : std::pair<std::uint64_t, std::uint64_t>{};
  const std::uint64_t arrivedBefore = p.arrivedTotal ? p.arrivedTotal() : 0;
  p.at.reset();
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + length;
  for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
    const double due = std::chrono::duration<double>(now - start).count() * pps;
    while (static_cast<double>(sent) < due) {
      const Bytes& d = p.next(sent);
      if (!p.from.send(d.data(), d.size(), p.to)) break;
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t arrived =
      p.arrivedTotal ? p.arrivedTotal() - arrivedBefore : p.at.count();
  if (arrived == sent) return true;
  p.lossSent = sent;
  p.lossArrived = arrived;
  if (p.hops) {
    const auto hopsAfter = p.hops();
    p.lossHopIn = hopsAfter.first - hopsBefore.first;
    p.lossHopOut = hopsAfter.second - hopsBefore.second;
  }
  return false;
}

// A search step counts as held when one of two short trials lost nothing, so that a single
// scheduling hiccup on a busy machine does not end the search; the final trial is strict.
inline bool searchHolds(RatePath& p, double pps) {
  return trial(p, pps, p.search_trial) || trial(p, pps, p.search_trial);
}

// Doubling from start, four bisection steps, then hold trials each 15 % lower after a failure.
inline double highestRate(RatePath& p, double start = 2000) {
  double good = 0, bad = 0;
  for (double r = start; r <= 2e6; r *= 2) {
    if (!searchHolds(p, r)) {
      bad = r;
      break;
    }
    good = r;
  }
  if (bad != 0) {
    for (int i = 0; i < 4; ++i) {
      const double mid = (good + bad) / 2;
      (searchHolds(p, mid) ? good : bad) = mid;
    }
  }
  for (int i = 0; i < 5 && good > 0; ++i) {
    if (trial(p, good, p.hold_trial)) return good;
    good *= 0.85;
  }
  return 0;
}

inline void reportRate(benchmark::State& state, const RatePath& p, double best) {
  state.counters["max_pps"] = best;
  if (p.lossSent == 0) return;
  const double n = static_cast<double>(p.lossSent);
  state.counters["loss_at_end"] = static_cast<double>(p.lossArrived) / n;
  if (p.hops) {
    state.counters["loss_hop_in"] = static_cast<double>(p.lossHopIn) / n;
    state.counters["loss_hop_out"] = static_cast<double>(p.lossHopOut) / n;
  }
}

}  // namespace quibo::bench
