#pragma once

// What the UDP rate benchmarks share: the baseline forwarders (socat, and a forwarder that does
// no work per datagram) in chains, a counting receiver, the kernel's drop counter per socket, the
// search for the highest rate that a path carries without loss, the figures of one run, so
// that each is printed beside its baselines measured in the same process, and each path's
// measurement taken once per run for its own benchmark and its ratios. Linux only, like the
// socat baselines.
//
// A trial holds only when the sender really sent at the rate asked (within 2 %) and everything
// arrived. The counter reads in recvmmsg batches on its own thread (a deep receive buffer and a
// raised priority, so that a moment off the CPU on a busy machine does not overflow it). A trial
// that lost datagrams at the counter's own socket is the counter's, not the path's: a figure
// whose search was bounded by such trials is reported as the counter's bound, not as a rate.
// Beside every figure, in the same run and right after its search, the counter's ceiling (sender
// -> counter, nothing between) is measured from 1.5x the figure up.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// What /proc/net/udp tells of the loopback UDP sockets bound to port: the datagrams the kernel
// dropped on them (a full receive buffer) and the bytes waiting to be read; zeros when there is
// no such socket.
struct UDPSocketState {
  double drops = 0;
  double queued = 0;
};
inline UDPSocketState udpState(std::uint16_t port) {
  UDPSocketState st;
  QFile f("/proc/net/udp");
  if (!f.open(QIODevice::ReadOnly)) return st;
  const QByteArray want =
      QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> cols = line.simplified().split(' ');
    if (cols.size() < 13 || !cols[1].endsWith(want)) continue;
    st.drops += cols.last().toDouble();
    const QList<QByteArray> q = cols[4].split(':');  // tx_queue:rx_queue, hexadecimal
    if (q.size() == 2) st.queued += static_cast<double>(q[1].toULongLong(nullptr, 16));
  }
  return st;
}

// Datagrams the kernel dropped on the loopback UDP socket bound to port.
inline double udpDrops(std::uint16_t port) { return udpState(port).drops; }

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
  // Time the forwarders of the chain spent runnable but waiting for a CPU, in nanoseconds.
  std::uint64_t waitNs() const {
    std::uint64_t ns = 0;
    for (const auto& p : procs_) ns += totalWaitNs(threadCPU(static_cast<pid_t>(p->processId())));
    return ns;
  }
  int size() const { return static_cast<int>(procs_.size()); }

 private:
  std::vector<std::unique_ptr<QProcess>> procs_;
  std::uint16_t entry_ = 0;
  bool ok_ = true;
};

// Counts the datagrams that reach its socket and pass the check: recvmmsg batches of 32, on a
// thread of its own (named bench-counter) at a raised priority where permitted, with a 32 MiB
// receive buffer where permitted (the forwarders' 4 MiB otherwise).
class Counter {
 public:
  using Check = std::function<bool(const std::uint8_t*, ssize_t)>;
  static constexpr const char* kKind = "recvmmsg";
  explicit Counter(Check check) : check_(std::move(check)) {
    timeval tv{0, 50000};  // so that the thread sees stop_
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int deep = 32 * 1024 * 1024;
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVBUFFORCE, &deep, sizeof deep);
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
    // Nice -10 where permitted: a counter waiting for a CPU behind the machine's other work is
    // what overflowed its socket before.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10);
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
  // The port whose socket counts the arrivals, when not `at`'s (with arrivedTotal).
  std::uint16_t countedAt = 0;
  // The trials that did not hold, by rate asked: how many, and of those how many lost datagrams
  // at the counting socket itself or were sent short.
  struct Failures {
    int trials = 0, atCounter = 0, senderShort = 0;
  };
  std::map<double, Failures> failed = {};
  // Datagrams the counting socket dropped in the last trial; the highest rate at which the
  // counter was still reading after the trial (0: never).
  double lastCounterDrops = 0;
  double counterBehindAt = 0;
};

// Held: sent at the rate and all arrived. Lost: the path lost some. CounterBound: some were lost
// at the counting socket itself (or were still waiting there 5 s after the trial), so the trial
// says nothing of the path. SenderShort: the sender
// could not keep the rate.
enum class Trial { Held, Lost, CounterBound, SenderShort };

// Sends at pps for one trial, paced in slices of 200 us, each slice's datagrams in sendmmsg
// batches of up to 32. Held when the sender kept the rate (within 2 %) and everything arrived.
inline Trial trial(RatePath& p, double pps, std::chrono::seconds length) {
  constexpr std::size_t kBatch = 32;
  const auto hopsBefore = p.hops ? p.hops() : std::pair<std::uint64_t, std::uint64_t>{};
  const std::uint64_t arrivedBefore = p.arrivedTotal ? p.arrivedTotal() : 0;
  const std::uint16_t countingPort = p.countedAt ? p.countedAt : p.at.port();
  const double counterDrops0 = udpDrops(countingPort);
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
  // A counter still reading what reached its socket is behind, not the path short: wait (5 s at
  // most) until its socket is empty, and call the trial the counter's if it never empties.
  bool counterBehind = false;
  for (int i = 0; i < 50 && udpState(countingPort).queued > 0; ++i) {
    counterBehind = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (counterBehind) {
    p.counterBehindAt = std::max(p.counterBehindAt, pps);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its last batch counted
  }
  const bool counterStuck = counterBehind && udpState(countingPort).queued > 0;
  const std::uint64_t arrived =
      p.arrivedTotal ? p.arrivedTotal() - arrivedBefore : p.at.count();
  p.lastSent = sent;
  p.lastArrived = arrived;
  p.lastCounterDrops = udpDrops(countingPort) - counterDrops0;
  if (refused || p.lastSentPps < 0.98 * pps) {
    if (p.senderShortAt == 0 || pps < p.senderShortAt) p.senderShortAt = pps;
    ++p.failed[pps].trials;
    ++p.failed[pps].senderShort;
    return Trial::SenderShort;
  }
  if (arrived == sent) return Trial::Held;
  ++p.failed[pps].trials;
  if (p.lastCounterDrops > 0 || counterStuck) {
    ++p.failed[pps].atCounter;
    return Trial::CounterBound;
  }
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

// What bounded a search that returned best: the trials at the lowest rate above best that did
// not hold. "path" when one of them lost datagrams inside the path; "counter" when all of them
// lost at the counting socket; "sender" when all were sent short (the figure is then the lower
// bound of the path's rate); "none" when nothing above best was tried.
inline std::string boundOf(const RatePath& p, double best) {
  const auto it = p.failed.upper_bound(best * 1.0001);
  if (it == p.failed.end()) return "none";
  const RatePath::Failures& f = it->second;
  if (f.trials > f.atCounter + f.senderShort) return "path";
  if (f.atCounter > 0 && f.senderShort == 0) return "counter";
  if (f.senderShort > 0 && f.atCounter == 0) return "sender";
  return "counter+sender";
}

// The counter's ceiling for datagrams like sample, measured now (beside the figure best, right
// after its search): a sender straight to a fresh counter, hold trials at 1.5x best, then search
// trials doubling up to 6x best. The highest rate that arrived whole, so a lower bound of the
// counter's ceiling (where the sender could not keep a rate but everything it sent arrived, the
// rate it did send; senderBound is then set); 0 when the counter lost datagrams at 1.5x best.
inline double ceilingBeside(const Bytes& sample, double best, bool* senderBound = nullptr) {
  Sock sender;
  Counter counter([n = sample.size()](const std::uint8_t*, ssize_t got) {
    return got == static_cast<ssize_t>(n);
  });
  RatePath p{sender, counter.port(), counter,
             [&](std::uint64_t) -> const Bytes& { return sample; }, {}};
  double held = 0;
  // Whether a trial at r shows the counter keeping up; a short sender's whole arrival counts
  // at the rate really sent.
  auto keeps = [&](double r, std::chrono::seconds length) {
    const Trial t = trial(p, r, length);
    if (t == Trial::Held) {
      held = std::max(held, r);
      return true;
    }
    if (t == Trial::SenderShort && p.lastArrived == p.lastSent) {
      held = std::max(held, p.lastSentPps);
      if (senderBound) *senderBound = true;
    }
    return false;
  };
  const double floor = std::max(1.5 * best, 2000.0);
  if (!keeps(floor, p.hold_trial) && !keeps(floor, p.hold_trial)) return held;
  for (double r = 2 * floor; r <= 4 * floor + 1; r *= 2) {
    if (!keeps(r, p.search_trial) && !keeps(r, p.search_trial)) break;
  }
  return held;
}

// The counter's side of a figure, into counters: the ceiling measured beside it (ceiling_pps,
// ceiling_x = ceiling / best; ceiling_sender_bound when the sender, not the counter, ended it),
// the highest rate after which the counter was still reading (counter_behind_at), the lowest rate at which a trial lost at the counting socket
// (counter_drop_at) and what bounded the search (returned, and recorded in the run's figures as
// ceiling_<name> and ceiling_x_<name>). The caller reports no rate when this says "counter".
inline std::string counterFigures(const RatePath& p, double best, const Bytes& sample,
                                  const std::string& name, std::map<std::string, double>& c);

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
    // The fastest path of the run and the counter's ceiling measured beside it.
    std::string fastest;
    for (const auto& n : order) {
      if (n.rfind("rate_", 0) == 0 && (fastest.empty() || value[n] > value[fastest])) fastest = n;
    }
    if (fastest.empty() || value[fastest] <= 0) return;
    const std::string path = fastest.substr(5);
    const double ceiling = value.count("ceiling_" + path) ? value["ceiling_" + path] : 0;
    std::fprintf(stderr,
                 "Fastest path %s: %.0f/s; the counter's ceiling beside it %.0f/s = %.2fx (%s)\n",
                 path.c_str(), value[fastest], ceiling, ceiling / value[fastest],
                 ceiling >= 1.5 * value[fastest] ? "at least 1.5x: the counter was not the bound"
                                                  : "BELOW 1.5x: the counter may have been the bound");
  }
};
inline RunFigures& runFigures() {
  static RunFigures f;
  return f;
}

// The counter's side of a figure (declared above).
inline std::string counterFigures(const RatePath& p, double best, const Bytes& sample,
                                  const std::string& name, std::map<std::string, double>& c) {
  const std::string bound = boundOf(p, best);
  for (const auto& [rate, f] : p.failed) {
    if (f.atCounter > 0) {
      c["counter_drop_at"] = rate;
      break;
    }
  }
  bool senderBound = false;
  if (p.counterBehindAt != 0) c["counter_behind_at"] = p.counterBehindAt;
  const double ceiling = ceilingBeside(sample, best, &senderBound);
  c["ceiling_pps"] = ceiling;
  if (senderBound) c["ceiling_sender_bound"] = 1;
  if (best > 0) c["ceiling_x"] = ceiling / best;
  runFigures().set("ceiling_" + name, ceiling);
  if (best > 0) runFigures().set("ceiling_x_" + name, ceiling / best);
  return bound;
}

// The error to report instead of a figure whose search the counter bounded, or "".
inline std::string counterBoundError(const std::string& bound, const std::map<std::string, double>& c) {
  if (bound.find("counter") == std::string::npos) return "";
  const auto it = c.find("counter_drop_at");
  return "the counter was the bound (datagrams lost at its own socket at " +
         std::to_string(static_cast<long>(it == c.end() ? 0 : it->second)) +
         " pps): no figure";
}

// Of the last trial that lost datagrams (none: nothing), into counters: the share of its
// datagrams that arrived (loss_at_end) and, where the path reads its hops, the shares the first
// hop took in (loss_hop_in) and passed on (loss_hop_out).
template <class Counters>
void lossShares(const RatePath& p, Counters& c) {
  if (p.lossSent == 0) return;
  const double n = static_cast<double>(p.lossSent);
  c["loss_at_end"] = static_cast<double>(p.lossArrived) / n;
  if (p.hops) {
    c["loss_hop_in"] = static_cast<double>(p.lossHopIn) / n;
    c["loss_hop_out"] = static_cast<double>(p.lossHopOut) / n;
  }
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
  std::map<std::string, double> c;
  const std::string bound =
      sample ? counterFigures(p, best, *sample,
                              name.empty() ? "rate" : name.substr(name.rfind("rate_", 0) == 0 ? 5 : 0), c)
             : boundOf(p, best);
  for (const auto& [k, v] : c) state.counters[k] = v;
  label += " bound=" + bound;
  state.SetLabel(label);
  if (const std::string e = counterBoundError(bound, c); !e.empty()) {
    state.counters.erase("max_pps");
    if (!name.empty()) runFigures().set(name, 0);
    state.SkipWithError(e.c_str());
    return;
  }
  lossShares(p, state.counters);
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

// A path's round trips (or one-way trips) taken in turn with both baselines' (for a baseline:
// with the other one), recorded in the run's figures as <name>_median_us and <name>_p99_us:
// 3 x trips trips, one per path in turn, the first path changing every trip, so that what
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
  runFigures().set(name + "_median_us", mine.first);
  runFigures().set(name + "_p99_us", mine.second);
  const auto socat = fig[socatKind];
  const auto zero = fig[zeroKind];
  reportRatios(state, "median", mine.first, socat.first, zero.first);
  reportRatios(state, "p99", mine.second, socat.second, zero.second);
  state.counters["load"] = loadAverage();
  state.SetLabel(label);
}

// Sends with send() every `every` until arrived() counts one (10 s at the most): whether the path
// carries at all, before its search.
inline bool carries(const std::function<void()>& send, const std::function<std::uint64_t()>& arrived,
                    std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived() == 0 && std::chrono::steady_clock::now() < until) {
    send();
    std::this_thread::sleep_for(every);
  }
  return arrived() != 0;
}

// The datagrams the kernel dropped on sockets along a path from watch() on, by name: into()
// gives each as drops_<name>.
class SocketDrops {
 public:
  void watch(const std::string& name, std::uint16_t port) {
    ports_.push_back({name, port, udpDrops(port)});
  }
  void into(std::map<std::string, double>& c) const {
    for (const Watched& w : ports_) c["drops_" + w.name] = udpDrops(w.port) - w.before;
  }

 private:
  struct Watched {
    std::string name;
    std::uint16_t port;
    double before;
  };
  std::vector<Watched> ports_;
};

// One measurement of a path (a search for its highest rate, or a trial at a fixed rate): the
// figure, its counters, what bounded the search and the benchmark's label, or why it failed.
struct RateResult {
  std::string error;
  double best = 0;  // the highest rate that held
  std::map<std::string, double> counters;
  std::string bound;  // what bounded the search (boundOf); "" without a search
  std::string label;
};

// After the search of p found r.best, into r: what bounded it and the counter's side of the figure
// (counterFigures, recorded in the run's figures under name), the lowest rate the sender could not
// keep (sender_short_at) and the loss shares of the last trial that lost datagrams (lossShares).
inline void searchFigures(RateResult& r, const RatePath& p, const Bytes& sample,
                          const std::string& name) {
  r.bound = counterFigures(p, r.best, sample, name, r.counters);
  if (p.senderShortAt != 0) r.counters["sender_short_at"] = p.senderShortAt;
  lossShares(p, r.counters);
}

// A figure whose search the counter bounded is the counter's, not the path's: r then carries the
// error of counterBoundError and no figure.
inline void refuseCounterBound(RateResult& r) {
  if (const std::string e = counterBoundError(r.bound, r.counters); !e.empty()) {
    r.error = e;
    r.best = 0;
  }
}

// Into state: r's counters and label, or its error. False for the error.
inline bool reportResult(benchmark::State& state, const RateResult& r) {
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return false;
  }
  for (const auto& [k, v] : r.counters) state.counters[k] = v;
  state.SetLabel(r.label);
  return true;
}

// A program's measurements of its paths by kind, each taken once per run by measure, so that a
// baseline measured for one figure is the same one printed for the next and for its own
// benchmark; each recorded in the run's figures as <prefix><name of the kind> (its member figure).
template <class Kind, class Result = RateResult>
class Measured {
 public:
  Measured(std::function<Result(Kind)> measure, const char* (*name)(Kind),
           std::string prefix = "rate_", double Result::*figure = &Result::best)
      : measure_(std::move(measure)), name_(name), prefix_(std::move(prefix)), figure_(figure) {}

  const Result& operator()(Kind kind) {
    auto it = done_.find(kind);
    if (it == done_.end()) {
      it = done_.emplace(kind, measure_(kind)).first;
      runFigures().set(prefix_ + name_(kind), it->second.*figure_);
    }
    return it->second;
  }
  // The benchmark of path kind: measured in its loop, then reportResult; nullptr on its error.
  const Result* report(benchmark::State& state, Kind kind) {
    const Result* r = nullptr;
    for (auto _ : state) r = &(*this)(kind);
    return reportResult(state, *r) ? r : nullptr;
  }

 private:
  std::function<Result(Kind)> measure_;
  const char* (*name_)(Kind);
  std::string prefix_;
  double Result::*figure_;
  std::map<Kind, Result> done_;
};

// A rate benchmark of path kind (report): its figure as max_pps, beside those of its baselines
// socat and zero of the same run (reportRatios).
template <class Kind, class Result>
void rateBench(benchmark::State& state, Measured<Kind, Result>& rates, Kind kind, Kind socat,
               Kind zero) {
  const Result* r = rates.report(state, kind);
  if (!r) return;
  state.counters["max_pps"] = r->best;
  reportRatios(state, "max_pps", r->best, rates(socat).best, rates(zero).best);
}

}  // namespace quibo::bench
