// The video path from camera socket to ground-station socket: relay engine (RTP sink), fake relay
// server (bridging with video) and client engine, against three chained socat UDP forwarders.
//
// BM_RTPRate*: the highest rate of 1200-byte RTP packets (one stream, rising sequence numbers)
// that reaches the counting socket with no loss for 10 s (2 s trials doubling, bisection, then
// 10 s hold trials, one of two without loss; a trial holds only when the rate really sent was
// within 2 % of the rate asked). Counter max_pps, and the kernel's drop counters over the run of the ground-station
// socket, the relay's sink, the server's socket, the client's socket and a chain's entry
// (drops_gcs, drops_sink, drops_server, drops_client, drops_entry). Which path each measured
// (its label says which server and which counter):
//   Bridged        - the shared fake relay server (tests/support), bridging with video;
//   StandIn        - the minimal stand-in of standin_server.h, forwarding;
//   Socat, Zero    - no server: three chained socat forwarders, or three zero-work forwarders
//                    (zero_forward.cpp), the baselines of both above;
//   RelayStandIn   - the relay alone: camera -> relay -> stand-in, counted at the stand-in (a
//                    recvmmsg reader like the counter);
//   ClientStandIn  - the client alone: the stand-in's socket sends the tunnel data -> client ->
//                    ground station (the relay engine runs idle beside it);
//   SocatOne, ZeroOne - one forwarder of each: the baselines of each engine in its own position.
// Each figure also carries its baselines of the same run (max_pps_socat, max_pps_zero), ours ÷
// each (max_pps_x_socat, max_pps_x_zero) and the counter's own ceiling for its packets
// (ceiling_pps: a sender straight to a fresh counter, measured right after this path's search
// from 1.5x its figure up; ceiling_x = ceiling ÷ this figure); the label's bound= says what
// bounded the search, and a search bounded by losses at the counter's own socket reports that
// instead of a rate.
// BM_RTPCpu*: CPU per datagram carried at 50,000 packets/s for 5 s, from /proc per thread: the
// engine's busiest thread (cpu_us_engine) against one forwarder of each baseline in the same
// position (cpu_us_socat, cpu_us_zero and the ratios cpu_us_x_socat, cpu_us_x_zero); the
// benchmark's own threads (sender, counter, stand-in) are listed apart; wait_ms_per_s_* is the
// time each spent runnable but waiting for a CPU, per second of the trial (schedstat).
// BM_RTPLatency*: packets sent one at a time, each stamped with its send time; the time until it
// reaches the ground-station socket, taken in turn with both baselines' (one packet each, 3 x
// 2000 per path). Counters median_us and p99_us, and both ratios.
// Both with the jitter buffer, FEC and NACK off.
//
// BM_FrameCompleteness/<loss in tenths of a percent>/<repair>: ffmpeg pushes the test clip to the
// sink, the fake loses that share of the packets towards the client on a fixed pattern, and a
// second ffmpeg decodes what reaches the ground-station port. repair 1: FEC (GStreamer's
// encoder in the fake, 20 %) and NACK on; 0: both off. Counter intact: decoded frames whose md5
// equals the source frame's, over the source's frames.
//
// Run by hand: ./build/bench/video_bench (socat, ffmpeg and gst-launch-1.0 must be installed).

#include <pthread.h>

#include <QTest>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "clilog/clilog.h"
#include "protocol/envelope.h"
#include "support/ffmpeg_peer.h"
#include "support/tools.h"
#include "support/video_session.h"

#include "bench_rate.h"
#include "bench_udp.h"
#include "standin_server.h"

namespace {

using namespace quibo;
using bench::app;
using bench::Counter;
using bench::highestRate;
using bench::RatePath;
using bench::StandInServer;
using bench::Sock;
using testsupport::VideoSession;
using testsupport::VideoSessionOptions;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPacket = 1200;
constexpr std::uint32_t kSSRC = 0x0BE7C0DE;
constexpr std::uint32_t kLatencySamples = 2000;
constexpr std::uint32_t kLatencyWarmUp = 500;

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        SteadyClock::now().time_since_epoch())
                                        .count());
}

// One RTP packet of the bench stream: sequence number and timestamp from its index, the send
// time in the first payload bytes.
void fillPacket(Bytes& p, std::uint32_t index, std::uint64_t stamp) {
  p.assign(kPacket, 0x5A);
  p[0] = 0x80;
  p[1] = 96;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(index));
  PutU32(p.data() + 4, index * 3000);
  PutU32(p.data() + 8, kSSRC);
  PutU32(p.data() + 12, index);
  PutU32(p.data() + 16, static_cast<std::uint32_t>(stamp >> 32));
  PutU32(p.data() + 20, static_cast<std::uint32_t>(stamp));
}

bool isBenchPacket(const std::uint8_t* d, ssize_t n) {
  return n == static_cast<ssize_t>(kPacket) && d[0] == 0x80 && d[1] == 96 &&
         GetU32(d + 8) == kSSRC;
}

// The bridged path with repair and the jitter buffer off, writing to ground_port.
VideoSessionOptions plainPath(std::uint16_t ground_port) {
  VideoSessionOptions o;
  o.ground_port = ground_port;
  o.keep_datagrams = false;
  return o;
}

// Which path a rate benchmark measures.
enum class RatePathKind {
  Fake,          // relay + shared fake relay server + client
  StandIn,       // relay + minimal stand-in server + client
  Socat3,        // three chained socat forwarders
  Zero3,         // three chained zero-work forwarders
  RelayStandIn,  // camera -> relay -> stand-in, counted at the stand-in
  ClientStandIn, // the stand-in's socket sends tunnel data -> client -> ground station
  Socat1,        // one socat forwarder: the baseline of each engine in its own position
  Zero1,         // one zero-work forwarder: the ceiling of each engine in its own position
};

const char* kindName(RatePathKind k) {
  switch (k) {
    case RatePathKind::Fake: return "Bridged";
    case RatePathKind::StandIn: return "StandIn";
    case RatePathKind::Socat3: return "Socat3";
    case RatePathKind::Zero3: return "Zero3";
    case RatePathKind::RelayStandIn: return "RelayStandIn";
    case RatePathKind::ClientStandIn: return "ClientStandIn";
    case RatePathKind::Socat1: return "Socat1";
    case RatePathKind::Zero1: return "Zero1";
  }
  return "";
}

// The socat and zero-work baselines of a path: as many forwarders as the path has hops.
std::pair<RatePathKind, RatePathKind> baselinesOf(RatePathKind k) {
  const bool one = k == RatePathKind::RelayStandIn || k == RatePathKind::ClientStandIn ||
                   k == RatePathKind::Socat1 || k == RatePathKind::Zero1;
  return one ? std::pair{RatePathKind::Socat1, RatePathKind::Zero1}
             : std::pair{RatePathKind::Socat3, RatePathKind::Zero3};
}

// What one measurement of a path gives: its counters and label, or why it could not run; best is
// the highest no-loss rate, or at a fixed rate the datagrams sent.
struct RateResult : bench::RateResult {
  double sent = 0;
  double cpuUsPerDatagram = 0;  // the engine's busiest thread, or one forwarder of the chain
};

// One packet as the path's sender sends it (for the counter's ceiling, by size).
Bytes samplePacket(RatePathKind kind) {
  Bytes p;
  fillPacket(p, 1, 0);
  if (kind == RatePathKind::ClientStandIn) {
    p = protocol::EncodeEnvelope(
        {protocol::TypeTunnelData, 1, StandInServer::kClientVideo & 0xFF, p});
  }
  return p;
}

// fixedPps > 0: no search, one trial of fixedSeconds at that rate: the datagrams sent and
// arrived, and the CPU per datagram of each thread (from /proc, per thread), to compare the
// engines' cost with the forwarders' at one rate, or to run the path under a profiler.
RateResult measureRate(RatePathKind kind, double fixedPps = 0, int fixedSeconds = 5) {
  app();
  clilog::SetOutput([](std::string_view) {});
  ::pthread_setname_np(::pthread_self(), "bench-sender");
  RateResult r;
  Counter gcs(isBenchPacket);
  Sock camera;
  std::unique_ptr<StandInServer> standIn;
  std::unique_ptr<VideoSession> session;
  std::unique_ptr<bench::ForwarderChain> chain;
  const Sock* from = &camera;
  std::uint16_t to = 0;
  const bool engines = kind == RatePathKind::Fake || kind == RatePathKind::StandIn ||
                       kind == RatePathKind::RelayStandIn || kind == RatePathKind::ClientStandIn;
  if (engines) {
    VideoSessionOptions o = plainPath(gcs.port());
    if (kind != RatePathKind::Fake) {
      const bool count = kind == RatePathKind::RelayStandIn;
      standIn = std::make_unique<StandInServer>(
          count ? StandInServer::Mode::Count : StandInServer::Mode::Forward,
          count ? 0 : gcs.port());
      o.server_port = standIn->port();
    }
    session = std::make_unique<VideoSession>(o);
    const bool up = kind == RatePathKind::Fake
                        ? session->WaitReady()
                        : testsupport::WaitUntil([&] { return standIn->videoOpen(); }, 15000);
    if (!up || (kind == RatePathKind::ClientStandIn && standIn->clientPort() == 0)) {
      r.error = "the engines' path did not come up";
      return r;
    }
    if (kind == RatePathKind::ClientStandIn) {
      from = &standIn->sock();  // the client takes tunnel data from its server's address only
      to = standIn->clientPort();
    } else {
      to = session->SinkPort();
    }
  } else {
    const bool socat = kind == RatePathKind::Socat1 || kind == RatePathKind::Socat3;
    const bool one = kind == RatePathKind::Socat1 || kind == RatePathKind::Zero1;
    chain = std::make_unique<bench::ForwarderChain>(
        socat ? bench::Forwarder::Socat : bench::Forwarder::ZeroWork, gcs.port(), one ? 1 : 3);
    if (!chain->ok()) {
      r.error = "the forwarders did not start (is socat installed?)";
      return r;
    }
    to = chain->entry();
  }
  // The stand-in's own sends stand in for the server's: tunnel data on the client's video tunnel.
  const bool enveloped = kind == RatePathKind::ClientStandIn;
  Bytes packet, rtp;
  auto next = [&](std::uint32_t index) -> const Bytes& {
    fillPacket(rtp, index, 0);
    if (!enveloped) return rtp;
    packet.resize(protocol::HeaderSizeV2 + rtp.size());  // the same size each time
    (void)protocol::EncodeEnvelope({protocol::TypeTunnelData, session->SessionID(),
                                    StandInServer::kClientVideo & 0xFF, rtp},
                                   packet);
    return packet;
  };
  std::uint32_t index = 1;
  RatePath p{*from, to, gcs, [&](std::uint64_t) -> const Bytes& { return next(index++); }, {}};
  if (kind == RatePathKind::RelayStandIn) {
    p.arrivedTotal = [&] { return standIn->received(); };
    p.countedAt = standIn->port();
  }
  // Until one packet arrives: the whole path carries.
  const std::uint64_t base = p.arrivedTotal ? p.arrivedTotal() : 0;
  const bool carries = bench::carries(
      [&] {
        const Bytes& d = next(index++);
        from->send(d.data(), d.size(), to);
      },
      [&] { return p.arrivedTotal ? p.arrivedTotal() - base : gcs.count(); },
      std::chrono::milliseconds(20));
  if (!carries) {
    r.error = "the path carried nothing";
    return r;
  }
  if (kind == RatePathKind::Fake) {
    p.hops = [&] {
      const auto st = session->Server().State();
      const auto video = session->Server().VideoStats();
      return std::pair<std::uint64_t, std::uint64_t>(st.received_count, video.to_client);
    };
  } else if (standIn) {
    p.hops = [&] {
      return std::pair<std::uint64_t, std::uint64_t>(standIn->received(), standIn->passed());
    };
  }
  bench::SocketDrops drops;
  drops.watch("gcs", gcs.port());
  if (session) drops.watch("sink", session->SinkPort());
  const std::uint16_t serverPort =
      standIn ? standIn->port() : (session ? session->Server().Port() : 0);
  if (serverPort) drops.watch("server", serverPort);
  const std::uint16_t clientPort = standIn ? standIn->clientPort() : 0;
  if (clientPort) drops.watch("client", clientPort);
  if (chain) drops.watch("entry", chain->entry());
  if (fixedPps > 0) {
    const auto threads0 = bench::threadCPU();
    const std::uint64_t chain0 = chain ? chain->cpuNs() : 0;
    const std::uint64_t chainWait0 = chain ? chain->waitNs() : 0;
    const bench::Trial t = bench::trial(p, fixedPps, std::chrono::seconds(fixedSeconds));
    const auto spent = bench::cpuSince(threads0, bench::threadCPU());
    // Per datagram carried: a path that drops some at this rate did no work past the drop.
    const double sent = static_cast<double>(std::max<std::uint64_t>(p.lastArrived, 1));
    r.sent = static_cast<double>(p.lastSent);
    r.best = r.sent;
    r.counters["sent_pps"] = p.lastSentPps;
    r.counters["arrived"] = static_cast<double>(p.lastArrived);
    r.counters["held"] = t == bench::Trial::Held ? 1 : 0;
    if (chain) {
      r.cpuUsPerDatagram = static_cast<double>(chain->cpuNs() - chain0) / 1000.0 / sent /
                           static_cast<double>(chain->size());
      r.counters["cpu_us_forwarder"] = r.cpuUsPerDatagram;
      // Run-queue wait over the trial, per second of it: how long a forwarder waited for a CPU.
      r.counters["wait_ms_per_s_forwarder"] = static_cast<double>(chain->waitNs() - chainWait0) /
                                              1e6 / fixedSeconds / chain->size();
    } else {
      // The busiest thread that is not the benchmark's own is the engine in this position.
      double engine = 0, engines = 0, engineWait = 0;
      for (const auto& [tid, th] : spent) {
        const double us = static_cast<double>(th.ns) / 1000.0 / sent;
        const double waitMs = static_cast<double>(th.waitNs) / 1e6 / fixedSeconds;
        if (th.name.rfind(bench::kBenchThread, 0) == 0) {
          r.counters["cpu_us_" + th.name.substr(6)] = us;
          r.counters["wait_ms_per_s_" + th.name.substr(6)] = waitMs;
          continue;
        }
        engines += us;
        if (us > engine) engineWait = waitMs;
        engine = std::max(engine, us);
      }
      r.counters["wait_ms_per_s_engine"] = engineWait;
      r.cpuUsPerDatagram = engine;
      r.counters["cpu_us_engine"] = engine;
      r.counters["cpu_us_all_engine_threads"] = engines;
    }
  } else {
    r.best = highestRate(p);
    bench::searchFigures(r, p, samplePacket(kind), kindName(kind));
  }
  r.counters["load"] = bench::loadAverage();  // when this path was measured
  drops.into(r.counters);
  const char* server = kind == RatePathKind::Fake ? "fake"
                       : standIn                  ? "stand-in"
                       : chain                    ? "none"
                                                  : "";
  const char* at = kind == RatePathKind::RelayStandIn ? "stand-in" : "gcs";
  r.label = std::string("server=") + server + " counter=" + Counter::kKind + "@" + at +
            " hops=" + (baselinesOf(kind).first == RatePathKind::Socat1 ? "1" : "3");
  if (!r.bound.empty()) r.label += " bound=" + r.bound;
  bench::refuseCounterBound(r);
  clilog::SetOutput({});
  return r;
}

// Each path measured once per run, for its own benchmark and as a baseline of the others.
bench::Measured<RatePathKind, RateResult> rateOf([](RatePathKind k) { return measureRate(k); },
                                                 kindName);

// CPU per datagram at one rate that every path carries.
constexpr double kCpuRate = 50000;
bench::Measured<RatePathKind, RateResult> cpuOf(
    [](RatePathKind k) { return measureRate(k, kCpuRate); }, kindName, "cpu_us_",
    &RateResult::cpuUsPerDatagram);

// The no-loss rate of a path, with its baselines of the same run, the counter's ceiling for its
// packets and the ratios.
void rateBench(benchmark::State& state, RatePathKind kind) {
  auto [socatKind, zeroKind] = baselinesOf(kind);
  bench::rateBench(state, rateOf, kind, socatKind, zeroKind);
}

// CPU per datagram at kCpuRate, against both baselines in its position.
void cpuBench(benchmark::State& state, RatePathKind kind) {
  const RateResult* r = cpuOf.report(state, kind);
  if (!r) return;
  auto [socatKind, zeroKind] = baselinesOf(kind);
  bench::reportRatios(state, "cpu_us", r->cpuUsPerDatagram, cpuOf(socatKind).cpuUsPerDatagram,
                      cpuOf(zeroKind).cpuUsPerDatagram);
}

void BM_RTPRateBridged(benchmark::State& state) { rateBench(state, RatePathKind::Fake); }
void BM_RTPRateStandIn(benchmark::State& state) { rateBench(state, RatePathKind::StandIn); }
void BM_RTPRateSocat(benchmark::State& state) { rateBench(state, RatePathKind::Socat3); }
void BM_RTPRateZero(benchmark::State& state) { rateBench(state, RatePathKind::Zero3); }
void BM_RTPRateRelayStandIn(benchmark::State& state) {
  rateBench(state, RatePathKind::RelayStandIn);
}
void BM_RTPRateClientStandIn(benchmark::State& state) {
  rateBench(state, RatePathKind::ClientStandIn);
}
void BM_RTPRateSocatOne(benchmark::State& state) { rateBench(state, RatePathKind::Socat1); }
void BM_RTPRateZeroOne(benchmark::State& state) { rateBench(state, RatePathKind::Zero1); }
void BM_RTPCpuRelayStandIn(benchmark::State& state) {
  cpuBench(state, RatePathKind::RelayStandIn);
}
void BM_RTPCpuClientStandIn(benchmark::State& state) {
  cpuBench(state, RatePathKind::ClientStandIn);
}
void BM_RTPCpuStandIn(benchmark::State& state) { cpuBench(state, RatePathKind::StandIn); }
void BM_RTPCpuSocatOne(benchmark::State& state) { cpuBench(state, RatePathKind::Socat1); }
void BM_RTPCpuZeroOne(benchmark::State& state) { cpuBench(state, RatePathKind::Zero1); }
// For profiling: a fixed rate (the argument, packets/s) for 5 s, no search.
void fixedBench(benchmark::State& state, RatePathKind kind) {
  RateResult r;
  for (auto _ : state) r = measureRate(kind, static_cast<double>(state.range(0)));
  bench::reportResult(state, r);
}
void BM_RTPFixedRelayStandIn(benchmark::State& state) {
  fixedBench(state, RatePathKind::RelayStandIn);
}
void BM_RTPFixedClientStandIn(benchmark::State& state) {
  fixedBench(state, RatePathKind::ClientStandIn);
}
BENCHMARK(BM_RTPRateBridged)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateZero)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateRelayStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateClientStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateSocatOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateZeroOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPCpuRelayStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPCpuClientStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPCpuStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPCpuSocatOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPCpuZeroOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPFixedRelayStandIn)->Arg(4000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPFixedClientStandIn)->Arg(4000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One packet of index i from camera to port `to`, timed until it reaches gcs: microseconds, or
// a negative value when it was lost. The path is then left idle a moment, as between video
// packets, so that the trips do not queue.
double oneWay(const Sock& camera, std::uint16_t to, const Sock& gcs, std::uint32_t i,
              std::vector<std::uint8_t>& buf) {
  Bytes p;
  fillPacket(p, i, nowNs());
  double us = -1;
  if (camera.send(p.data(), p.size(), to)) {
    for (;;) {
      const ssize_t n = gcs.recv(buf.data(), buf.size(), 1000);
      if (n < 0) break;  // lost: not counted
      if (isBenchPacket(buf.data(), n) && GetU32(buf.data() + 12) == i) {
        const std::uint64_t sent =
            (static_cast<std::uint64_t>(GetU32(buf.data() + 16)) << 32) | GetU32(buf.data() + 20);
        us = static_cast<double>(nowNs() - sent) / 1000.0;
        break;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return us;
}

// One path set up for one-way trips: the whole path (kind Fake) or three forwarders of a kind.
// entry is 0 when the path did not come up.
struct LatencyRig {
  Sock gcs;
  Sock camera;
  std::unique_ptr<VideoSession> session;
  std::unique_ptr<bench::ForwarderChain> chain;
  std::uint16_t entry = 0;
  std::vector<double> us;

  explicit LatencyRig(RatePathKind kind) {
    app();
    if (kind == RatePathKind::Fake) {
      session = std::make_unique<VideoSession>(plainPath(gcs.port));
      if (session->WaitReady()) entry = session->SinkPort();
    } else {
      chain = std::make_unique<bench::ForwarderChain>(
          kind == RatePathKind::Socat3 ? bench::Forwarder::Socat : bench::Forwarder::ZeroWork,
          gcs.port);
      if (chain->ok()) entry = chain->entry();
    }
    if (entry == 0) return;
    // Warm-up: the first trips open the tunnels' lazy state on both engines.
    std::vector<std::uint8_t> buf(65536);
    int arrived = 0;
    for (std::uint32_t i = 1; i <= kLatencyWarmUp; ++i) arrived += oneWay(camera, entry, gcs, i, buf) >= 0;
    if (arrived == 0) entry = 0;
  }
};

// The one-way latencies of the whole path, taken in turn with three socat and three zero-work
// forwarders' (one packet each), so that the machine's load at a moment falls on all alike.
void latencyBench(benchmark::State& state, RatePathKind kind) {
  clilog::SetOutput([](std::string_view) {});
  bench::roundTripFigures<LatencyRig>(
      state, kind, RatePathKind::Socat3, RatePathKind::Zero3, kLatencySamples,
      std::string("latency_") + kindName(kind),
      kind == RatePathKind::Fake ? "server=fake, interleaved with both baselines"
                                 : "server=none, interleaved with the other baseline",
      [](LatencyRig& r, std::uint32_t i, std::vector<std::uint8_t>& buf) {
        return oneWay(r.camera, r.entry, r.gcs, kLatencyWarmUp + 1 + i, buf);  // rising, as RTP
      });
  clilog::SetOutput({});
}

void BM_RTPLatencyBridged(benchmark::State& state) { latencyBench(state, RatePathKind::Fake); }
void BM_RTPLatencySocat(benchmark::State& state) { latencyBench(state, RatePathKind::Socat3); }
void BM_RTPLatencyZero(benchmark::State& state) { latencyBench(state, RatePathKind::Zero3); }
BENCHMARK(BM_RTPLatencyBridged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RTPLatencySocat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RTPLatencyZero)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameCompleteness(benchmark::State& state) {
  app();
  clilog::SetOutput([](std::string_view) {});
  QString err;
  // Larger than the tests' clip: more packets per frame make the measure finer.
  testsupport::ClipSpec spec;
  spec.width = 640;
  spec.height = 480;
  spec.seconds = 10;
  const QString clip = testsupport::TestClipPath(spec, &err);
  const auto source = clip.isEmpty() ? std::vector<std::string>{}
                                     : testsupport::SourceFrameMD5s(clip, &err);
  if (source.empty()) {
    state.SkipWithError(("no test clip: " + err.toStdString()).c_str());
    return;
  }
  const bool repair = state.range(1) != 0;
  testsupport::FrameCompleteness frames;
  for (auto _ : state) {
    VideoSessionOptions o;
    o.ground_port = testsupport::FreeUDPPortPair();
    o.loss_percent = static_cast<double>(state.range(0)) / 10.0;
    o.fec = repair;
    o.nack = repair;
    o.keep_datagrams = false;
    VideoSession session(o);
    if (!session.WaitReady()) {
      state.SkipWithError("the video path did not come up");
      return;
    }
    testsupport::FFmpegRTPDecoder decoder;
    testsupport::FFmpegRTPSender sender;
    testsupport::RTPSendOptions send;
    send.clip = clip;
    send.port = session.SinkPort();
    if (!decoder.Start(testsupport::ClipSdp(clip, 96, &err), session.GroundPort(), &err) ||
        !sender.Start(send, &err) || !sender.WaitForFinished(60000)) {
      state.SkipWithError(("ffmpeg: " + err.toStdString()).c_str());
      return;
    }
    QTest::qWait(1000);
    frames = testsupport::CompareFrames(source, decoder.Stop());
    const auto video = session.Server().VideoStats();
    state.counters["dropped"] = static_cast<double>(video.dropped);
    state.counters["nck_seqs"] = static_cast<double>(video.nck_seqs_to_relay);
    state.counters["retransmits"] = static_cast<double>(video.retransmits_to_client);
    state.counters["fec_to_client"] = static_cast<double>(video.fec_to_client);
  }
  state.counters["intact"] = frames.ratio();
  state.counters["decoded"] = static_cast<double>(frames.decoded_frames);
  state.counters["source"] = static_cast<double>(frames.source_frames);
  clilog::SetOutput({});
}
BENCHMARK(BM_FrameCompleteness)
    ->Args({20, 1})
    ->Args({20, 0})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
