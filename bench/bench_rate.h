#pragma once

// What the UDP rate benchmarks share: the baseline forwarders (socat, and a forwarder that does
// no work per datagram) in chains, a counting receiver, the kernel's drop counter per socket, the
// search for the highest rate that a path carries without loss, and the figures of one run, so
// that each is printed beside its baselines measured in the same process. Linux only, like the
// socat baselines.
//
// A trial holds only when the sender really sent at the rate asked (within 2 %) and everything
// arrived. The counter reads in recvmmsg batches on its own thread; its ceiling (sender ->
// counter, nothing between) is measured once per run and printed beside every rate, so that no
// figure is the counter's.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "bench_cpu.h"
#include "bench_udp.h"

#ifndef QUIBO_ZERO_FORWARD_EXE
#define QUIBO_ZERO_FORWARD_EXE "zero_forward"
#endif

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

// The machine's load average over the last minute, to print with every figure.
inline double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// The baselines: socat (what a user would chain instead) and zero_forward (no work per datagram,
// the ceiling of plain UDP sockets).
enum class Forwarder { Socat, ZeroWork };

inline const char* forwarderName(Forwarder f) { return f == Forwarder::Socat ? "socat" : "zero"; }

// Forwarders in a chain (three unless told): datagrams sent to entry() reach target, and answers
// go back the same way. Each is a process of its own; 4 MiB socket buffers on every socket.
class ForwarderChain {
 public:
  ForwarderChain(Forwarder kind, std::uint16_t target, int forwarders = 3) {
    app();
    std::uint16_t next = target;
    for (int i = 0; i < forwarders; ++i) {
      const std::uint16_t listen = freePort();
      auto p = std::make_unique<QProcess>();
      if (kind == Forwarder::Socat) {
        p->start("socat",
                 {QString("UDP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,rcvbuf=4194304").arg(listen),
                  QString("UDP4:127.0.0.1:%1,rcvbuf=4194304").arg(next)});
      } else {
        p->start(QUIBO_ZERO_FORWARD_EXE, {QString::number(listen), QString::number(next)});
      }
      ok_ = ok_ && p->waitForStarted(5000);
      procs_.push_back(std::move(p));
      next = listen;
    }
    entry_ = next;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~ForwarderChain() {
    for (auto& p : procs_) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
  ForwarderChain(const ForwarderChain&) = delete;
  ForwarderChain& operator=(const ForwarderChain&) = delete;
  bool ok() const { return ok_; }
  std::uint16_t entry() const { return entry_; }
  // CPU of every forwarder of the chain so far, in nanoseconds.
  std::uint64_t cpuNs() const {
    std::uint64_t ns = 0;
    for (const auto& p : procs_) ns += totalNs(threadCPU(static_cast<pid_t>(p->processId())));
    return ns;
  }
  int size() const { return static_cast<int>(procs_.size()); }

 private:
  std::vector<std::unique_ptr<QProcess>> procs_;
  std::uint16_t entry_ = 0;
  bool ok_ = true;
};

// Counts the datagrams that reach its socket and pass the check: recvmmsg batches of 32, on a
// thread of its own (named bench-counter).
class Counter {
 public:
  using Check = std::function<bool(const std::uint8_t*, ssize_t)>;
  static constexpr const char* kKind = "recvmmsg";
  explicit Counter(Check check) : check_(std::move(check)) {
    timeval tv{0, 50000};  // so that the thread sees stop_
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
    nameThread(thread_, "bench-counter");
  }
  ~Counter() {
    stop_ = true;
    thread_.join();
  }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  std::uint16_t port() const { return sock_.port; }
  const Sock& sock() const { return sock_; }
  std::uint64_t count() const { return count_; }
  void reset() { count_ = 0; }

 private:
  void run() {
    constexpr std::size_t kBatch = 32, kSlot = 65536;
    std::vector<std::uint8_t> buf(kBatch * kSlot);
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * kSlot, kSlot};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_) {
      const int n = ::recvmmsg(sock_.fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      std::uint64_t good = 0;
      for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (check_(buf.data() + k * kSlot, msgs[k].msg_len)) ++good;
      }
      if (good) count_ += good;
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
  // The lowest rate asked that the sender could not keep (0: none); the last trial's rate sent.
  double senderShortAt = 0;
  double lastSentPps = 0;
  std::uint64_t lastSent = 0, lastArrived = 0;
};

enum class Trial { Held, Lost, SenderShort };

// Sends at pps for one trial, paced in slices of 200 us, each slice's datagrams in sendmmsg
// batches of up to 32. Held when the sender kept the rate (within 2 %) and everything arrived.
inline Trial trial(RatePath& p, double pps, std::chrono::seconds length) {
  constexpr std::size_t kBatch = 32;
  const auto hopsBefore = p.hops ? p.hops() : std::pair<std::uint64_t, std::uint64_t>{};
  const std::uint64_t arrivedBefore = p.arrivedTotal ? p.arrivedTotal() : 0;
  p.at.reset();
  std::array<Bytes, kBatch> out;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  sockaddr_in to = Sock::to(p.to);
  for (std::size_t k = 0; k < kBatch; ++k) {
    msgs[k].msg_hdr.msg_name = &to;
    msgs[k].msg_hdr.msg_namelen = sizeof to;
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t sent = 0;
  bool refused = false;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + length;
  const double seconds = std::chrono::duration<double>(length).count();
  // Sends what is due by elapsed seconds; false when the kernel refused a batch.
  auto sendDue = [&](double due) {
    while (static_cast<double>(sent) < due) {
      const auto n = std::min<std::size_t>(
          kBatch, static_cast<std::size_t>(std::ceil(due - static_cast<double>(sent))));
      for (std::size_t k = 0; k < n; ++k) {
        out[k] = p.next(sent + k);  // same size each time: no allocation
        iov[k] = {out[k].data(), out[k].size()};
      }
      const int r = ::sendmmsg(p.from.fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (r <= 0) return false;
      sent += static_cast<std::uint64_t>(r);
    }
    return true;
  };
  for (auto now = start; now < end && !refused; now = std::chrono::steady_clock::now()) {
    refused = !sendDue(std::chrono::duration<double>(now - start).count() * pps);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The last slice (a wake-up late on a busy machine leaves it short); the rate really sent is
  // the count over the time until the last datagram left.
  if (!refused) refused = !sendDue(std::floor(seconds * pps));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.lastSentPps = static_cast<double>(sent) / std::max(took, seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t arrived =
      p.arrivedTotal ? p.arrivedTotal() - arrivedBefore : p.at.count();
  p.lastSent = sent;
  p.lastArrived = arrived;
  if (refused || p.lastSentPps < 0.98 * pps) {
    if (p.senderShortAt == 0 || pps < p.senderShortAt) p.senderShortAt = pps;
    return Trial::SenderShort;
  }
  if (arrived == sent) return Trial::Held;
  p.lossSent = sent;
  p.lossArrived = arrived;
  if (p.hops) {
    const auto hopsAfter = p.hops();
    p.lossHopIn = hopsAfter.first - hopsBefore.first;
    p.lossHopOut = hopsAfter.second - hopsBefore.second;
  }
  return Trial::Lost;
}

// A search step counts as held when one of two short trials lost nothing, so that a single
// scheduling hiccup on a busy machine does not end the search; the final trial is strict.
inline bool searchHolds(RatePath& p, double pps) {
  return trial(p, pps, p.search_trial) == Trial::Held ||
         trial(p, pps, p.search_trial) == Trial::Held;
}

// Doubling from start, four bisection steps, then hold trials (one of two at a rate must lose
// nothing, as in the search, so that one descheduling of a forwarder on a shared machine does
// not decide) each 15 % lower after a failure. The rate returned was sent (within 2 %) and
// arrived whole for a hold trial; 0 when none held.
inline double highestRate(RatePath& p, double start = 2000) {
  double good = 0, bad = 0;
  for (double r = start; r <= 4e6; r *= 2) {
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
  for (int i = 0; i < 8 && good > 0; ++i) {
    if (trial(p, good, p.hold_trial) == Trial::Held ||
        trial(p, good, p.hold_trial) == Trial::Held) {
      return good;
    }
    good *= 0.85;
  }
  return 0;
}

// The figures of this run (one process), by name, so that each figure is printed beside its
// baselines measured in the same run; printed again together when the program ends.
struct RunFigures {
  std::map<std::string, double> value;
  std::vector<std::string> order;
  void set(const std::string& name, double v) {
    if (!value.count(name)) order.push_back(name);
    value[name] = v;
  }
  ~RunFigures() {
    if (order.empty()) return;
    std::fprintf(stderr, "\nFigures of this run (load %.2f at the end):\n", loadAverage());
    for (const auto& n : order) std::fprintf(stderr, "  %-40s %14.2f\n", n.c_str(), value[n]);
  }
};
inline RunFigures& runFigures() {
  static RunFigures f;
  return f;
}

// The figure called name: measured on first use, the same value after.
inline double figure(const std::string& name, const std::function<double()>& measure) {
  auto& f = runFigures();
  if (!f.value.count(name)) f.set(name, measure());
  return f.value[name];
}

// The counter's own ceiling for datagrams like sample: a sender straight to a counter.
inline double counterCeiling(const Bytes& sample) {
  return figure("counter_ceiling_" + std::to_string(sample.size()) + "B", [&] {
    Sock sender;
    Counter counter([n = sample.size()](const std::uint8_t*, ssize_t got) {
      return got == static_cast<ssize_t>(n);
    });
    RatePath p{sender, counter.port(), counter,
               [&](std::uint64_t) -> const Bytes& { return sample; }, {}};
    const double best = highestRate(p, 16000);
    // The sender's limit bounds this figure from below only: the counter keeps up with it.
    if (p.senderShortAt != 0) runFigures().set("counter_ceiling_sender_short_at", p.senderShortAt);
    return best;
  });
}

// Every rate figure: the rate, what bounded the search, the counter's ceiling for datagrams like
// sample, which server and which counter measured it, and the load average.
inline void reportRate(benchmark::State& state, const RatePath& p, double best,
                       const std::string& server = "", const Bytes* sample = nullptr,
                       const std::string& name = "") {
  state.counters["max_pps"] = best;
  state.counters["load"] = loadAverage();
  if (!name.empty()) runFigures().set(name, best);
  if (p.senderShortAt != 0) state.counters["sender_short_at"] = p.senderShortAt;
  std::string label = "counter=" + std::string(Counter::kKind) + "@" +
                      (p.arrivedTotal ? std::string("server") : std::string("end"));
  if (!server.empty()) label = "server=" + server + " " + label;
  if (sample) {
    const double ceiling = counterCeiling(*sample);
    state.counters["ceiling_pps"] = ceiling;
    if (best > 0) state.counters["ceiling_x"] = ceiling / best;
  }
  state.SetLabel(label);
  if (p.lossSent == 0) return;
  const double n = static_cast<double>(p.lossSent);
  state.counters["loss_at_end"] = static_cast<double>(p.lossArrived) / n;
  if (p.hops) {
    state.counters["loss_hop_in"] = static_cast<double>(p.lossHopIn) / n;
    state.counters["loss_hop_out"] = static_cast<double>(p.lossHopOut) / n;
  }
}

// ours ÷ each baseline, as counters <prefix>_socat, <prefix>_zero (and the baselines' own
// figures), from figures of this run.
inline void reportRatios(benchmark::State& state, const std::string& prefix, double ours,
                         double socat, double zero) {
  state.counters[prefix + "_socat"] = socat;
  state.counters[prefix + "_zero"] = zero;
  if (socat > 0) state.counters[prefix + "_x_socat"] = ours / socat;
  if (zero > 0) state.counters[prefix + "_x_zero"] = ours / zero;
}

// The median and the 99th percentile of round-trip times in microseconds; zeros for none.
inline std::pair<double, double> medianP99(std::vector<double> us) {
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// A path's round trips taken in turn with both baselines' (for a baseline: with the other one):
// 3 x trips round trips, one per path in turn, the first path changing every trip, so that what
// else the machine does at a moment falls on every path alike. A Rig is built from its kind and
// has `entry` (0 when the path did not come up) and `us`; trip(rig, i, buf) makes round trip i
// and gives its microseconds, or a negative value when it was lost.
template <class Rig, class Kind, class Trip>
void roundTripFigures(benchmark::State& state, Kind kind, Kind socatKind, Kind zeroKind,
                      std::uint32_t trips, const std::string& name, const std::string& label,
                      Trip trip) {
  std::vector<Kind> kinds{kind};
  if (kind != socatKind) kinds.push_back(socatKind);
  if (kind != zeroKind) kinds.push_back(zeroKind);
  std::vector<std::vector<double>> us;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Rig>> rigs;
    for (Kind k : kinds) rigs.push_back(std::make_unique<Rig>(k));
    std::vector<std::uint8_t> buf(65536);
    for (std::uint32_t i = 0; i < 3 * trips; ++i) {
      for (std::size_t j = 0; j < rigs.size(); ++j) {
        Rig& r = *rigs[(i + j) % rigs.size()];
        if (r.entry == 0) continue;
        const double t = trip(r, i, buf);
        if (t >= 0) r.us.push_back(t);
      }
    }
    us.clear();
    for (auto& r : rigs) us.push_back(std::move(r->us));
  }
  std::map<Kind, std::pair<double, double>> fig;
  for (std::size_t j = 0; j < kinds.size(); ++j) fig[kinds[j]] = medianP99(us[j]);
  const auto mine = fig[kind];
  if (mine.first == 0) {
    state.SkipWithError("the path did not come up");
    return;
  }
  state.counters["median_us"] = mine.first;
  state.counters["p99_us"] = mine.second;
  state.counters["trips"] = static_cast<double>(us[0].size());
  const std::string n = "roundtrip_" + name;
  runFigures().set(n + "_median_us", mine.first);
  runFigures().set(n + "_p99_us", mine.second);
  const auto socat = fig[socatKind];
  const auto zero = fig[zeroKind];
  reportRatios(state, "median", mine.first, socat.first, zero.first);
  reportRatios(state, "p99", mine.second, socat.second, zero.second);
  state.counters["load"] = loadAverage();
  state.SetLabel(label);
}

}  // namespace quibo::bench
