// The drone-side relay's MAVLink path against socat, measured from outside with plain sockets.
//
// BM_RoundTrip*: a drone socket sends a 40-byte frame to the relay's listener; the relay carries
// it to the server, which echoes it on the same tunnel; the relay writes it back to the drone.
// Relay uses the shared fake relay server, RelayStandIn the minimal stand-in of
// standin_server.h (echo mode). The baselines put one socat UDP forwarder (Socat) or one
// zero-work forwarder of zero_forward.cpp (Zero) in the relay's place and a plain UDP echo in
// the server's. Each benchmark takes its round trips in turn with both baselines' (one trip
// each), so that the machine's load at a moment falls on all alike. Counters: median_us and
// p99_us of 3 x 2000 round trips, and ours ÷ each baseline taken beside it.
//
// BM_ServerToDrone*: the highest rate of 1,200-byte tunnel datagrams from the server that reaches
// the drone with no loss (the search of bench_rate.h: a trial holds only when the rate really
// sent was within 2 % of the rate asked). The baselines send the bare datagrams through one
// socat or one zero-work forwarder. The sender and the drone socket (a recvmmsg counter) are the
// same code on every path. Counters: max_pps, both ratios, the counter's own ceiling measured
// right after each path's search from 1.5x its figure up (ceiling_pps, ceiling_x) and the
// kernel's drop counters; the label's bound= says what bounded the search (a search bounded by
// losses at the counter's own socket reports that instead of a rate).
//
// Run by hand: ./build/bench/relay_bench (socat must be installed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope.h"
#include "clilog/clilog.h"
#include "protocol/envelope.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_server.h"

#include "bench_rate.h"
#include "bench_udp.h"
#include "standin_server.h"

namespace {

using namespace quibo;
using bench::app;
using bench::freePort;
using bench::Sock;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSession = 0x51B0B0B0;
constexpr int kRoundTrips = 2000;
constexpr std::size_t kFrame = 40;
constexpr std::size_t kBulk = 1200;

// The relay engine on a thread of its own, pointed at a server on 127.0.0.1:serverPort.
class Relay {
 public:
  Relay(std::uint16_t serverPort, std::uint16_t listenPort, std::uint16_t dronePort) {
    app();
    // QUIBO_BENCH_LOG=1 keeps the engine's log on standard error.
    if (qEnvironmentVariableIsEmpty("QUIBO_BENCH_LOG")) clilog::SetOutput([](std::string_view) {});
    cfg_.RelayAddr = "127.0.0.1:" + std::to_string(serverPort);
    cfg_.SessionID = kSession;
    cfg_.APIKey = "bench-key";
    cfg_.MavlinkListen = "127.0.0.1:" + std::to_string(listenPort);
    cfg_.DroneMavlink = "127.0.0.1:" + std::to_string(dronePort);
    cfg_.MavlinkLog = "none";
    thread_.reset(QThread::create([this] { (void)proxyrun::Start(scope_, cfg_); }));
    thread_->start();
  }
  ~Relay() {
    scope_->Cancel();
    thread_->wait();
    clilog::SetOutput({});
  }

 private:
  proxyrun::Config cfg_;
  ScopePtr scope_ = Scope::NewRoot();
  std::unique_ptr<QThread> thread_;
};

Bytes openMavlinkTunnel() {
  const std::string target = "@mavlink";
  Bytes p(8 + target.size());
  PutU16(p.data(), 1);
  p[2] = 1;  // UDP connect
  PutU16(p.data() + 3, 14550);
  PutU16(p.data() + 5, 0);
  p[7] = static_cast<std::uint8_t>(target.size());
  std::copy(target.begin(), target.end(), p.begin() + 8);
  return p;
}

// A frame that carries its own index, so heartbeats and late echoes are told apart.
Bytes frame(std::uint32_t i) {
  Bytes f(kFrame, 0x55);
  f[0] = 0xFD;
  PutU32(f.data() + 4, i);
  return f;
}

// Takes frame i come back.
auto frameBack(std::uint32_t i) {
  return [i](const std::uint8_t* d, ssize_t n) {
    return n == static_cast<ssize_t>(kFrame) && GetU32(d + 4) == i;
  };
}

// The frame that shows the whole path is up when it comes back.
constexpr std::uint32_t kWarmUp = 0xFFFFFFFF;

// Which path a benchmark measures.
enum class Path { Relay, RelayStandIn, Socat1, Zero1 };

const char* pathName(Path p) {
  switch (p) {
    case Path::Relay: return "Relay";
    case Path::RelayStandIn: return "RelayStandIn";
    case Path::Socat1: return "Socat1";
    case Path::Zero1: return "Zero1";
  }
  return "";
}

bench::Forwarder forwarderOf(Path p) {
  return p == Path::Socat1 ? bench::Forwarder::Socat : bench::Forwarder::ZeroWork;
}

// A plain UDP echo in the server's place for the baselines.
using Echo = bench::Echo<>;

// The fake relay server answering as a relay server does, and echoing MAVLink tunnel data.
void echoOnTunnel(testsupport::FakeRelayServer& server) {
  server.KeepDatagrams(false);  // counted, not kept: the run is long
  server.SetReplyRule([](const testsupport::FakeDatagram& in) -> std::vector<Bytes> {
    if (!in.header.valid) return {};
    if (in.header.type == 1) {
      return {testsupport::BuildFakeEnvelope(16, kSession, 0),
              testsupport::BuildFakeEnvelope(17, kSession, 0, openMavlinkTunnel())};
    }
    if (in.header.type == 48 && in.header.tunnel_id == 1) {
      return {testsupport::BuildFakeEnvelope(48, kSession, 1, in.header.payload)};
    }
    return {};
  });
}

// One path set up for round trips from a drone socket.
struct Rig {
  Sock drone;
  std::uint16_t listen = freePort();
  std::unique_ptr<testsupport::FakeRelayServer> fake;
  std::unique_ptr<bench::StandInServer> standIn;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Echo> echo;
  std::unique_ptr<bench::ForwarderChain> chain;
  std::uint16_t entry = 0;
  std::vector<double> us;

  explicit Rig(Path kind) {
    app();  // before any thread with an event loop starts
    if (kind == Path::Relay) {
      fake = std::make_unique<testsupport::FakeRelayServer>();
      echoOnTunnel(*fake);
      relay = std::make_unique<Relay>(fake->Port(), listen, drone.port);
      entry = listen;
    } else if (kind == Path::RelayStandIn) {
      standIn = std::make_unique<bench::StandInServer>(bench::StandInServer::Mode::Echo);
      relay = std::make_unique<Relay>(standIn->port(), listen, drone.port);
      entry = listen;
    } else {
      echo = std::make_unique<Echo>();
      chain = std::make_unique<bench::ForwarderChain>(forwarderOf(kind), echo->port(), 1);
      if (chain->ok()) entry = chain->entry();
    }
    if (entry != 0 && !bench::comesBack(drone, entry, frame(kWarmUp), frameBack(kWarmUp))) {
      entry = 0;
    }
  }
};

void roundTripBench(benchmark::State& state, Path kind) {
  bench::roundTripFigures<Rig>(
      state, kind, Path::Socat1, Path::Zero1, kRoundTrips, std::string("roundtrip_") + pathName(kind),
      kind == Path::Relay          ? "server=fake(echo), interleaved"
      : kind == Path::RelayStandIn ? "server=stand-in(echo), interleaved"
                                   : "server=plain echo, interleaved",
      [](Rig& r, std::uint32_t i, std::vector<std::uint8_t>& buf) {
        return bench::roundTrip(r.drone, r.entry, frame(i), buf, frameBack(i));
      });
}

void BM_RoundTripRelay(benchmark::State& state) { roundTripBench(state, Path::Relay); }
void BM_RoundTripRelayStandIn(benchmark::State& state) {
  roundTripBench(state, Path::RelayStandIn);
}
void BM_RoundTripSocat(benchmark::State& state) { roundTripBench(state, Path::Socat1); }
void BM_RoundTripZero(benchmark::State& state) { roundTripBench(state, Path::Zero1); }
BENCHMARK(BM_RoundTripRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripRelayStandIn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripSocat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripZero)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts bulk datagrams reaching the drone socket.
bool isBulk(const std::uint8_t*, ssize_t n) { return n == static_cast<ssize_t>(kBulk); }

// The server -> drone rate: the relay with a plain socket as its server, so that it sends
// exactly as the baselines' sender does (it only acknowledges the registration and opens the
// MAVLink tunnel), or bare datagrams through one forwarder.
bench::RateResult measureServerToDrone(Path kind) {
  app();  // before any thread with an event loop starts
  bench::RateResult r;
  Sock server;
  bench::Counter drone(isBulk);
  const std::uint16_t listen = freePort();
  std::unique_ptr<Relay> relay;
  std::unique_ptr<bench::ForwarderChain> chain;
  std::uint16_t to = 0;
  Bytes datagram(kBulk, 0xA5);
  std::atomic<bool> stop{false};
  std::thread drain;
  if (kind == Path::Relay) {
    relay = std::make_unique<Relay>(server.port, listen, drone.port());
    std::vector<std::uint8_t> buf(65536);
    bool opened = false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!opened && Clock::now() < until) {
      std::uint16_t from = 0;
      ssize_t n = server.recv(buf.data(), buf.size(), 100, &from);
      if (n >= 9 && buf[3] == 1) {
        to = from;
        Bytes ack = testsupport::BuildFakeEnvelope(16, kSession, 0);
        Bytes open = testsupport::BuildFakeEnvelope(17, kSession, 0, openMavlinkTunnel());
        server.send(ack.data(), ack.size(), to);
        server.send(open.data(), open.size(), to);
      }
      if (n >= 9 && buf[3] == 2) opened = true;  // TUNNEL_READY
    }
    if (!opened) {
      r.error = "relay did not open the MAVLink tunnel";
      return r;
    }
    // Drain what the relay keeps sending on a side thread, answering its keepalives so that it
    // does not time the server out and reconnect in the middle of the search.
    drain = std::thread([&] {
      std::vector<std::uint8_t> b(65536);
      const Bytes ack = testsupport::BuildFakeEnvelope(protocol::TypeKeepaliveACK, kSession, 0);
      while (!stop) {
        std::uint16_t from = 0;
        const ssize_t n = server.recv(b.data(), b.size(), 50, &from);
        if (n >= 9 && b[3] == protocol::TypeKeepalive) server.send(ack.data(), ack.size(), from);
      }
    });
    bench::nameThread(drain, "bench-drain");
    datagram = testsupport::BuildFakeEnvelope(48, kSession, 1, datagram);
    // The relay writes to the drone once the drone has spoken, as a real one does at once.
    const Bytes hello = frame(0xFFFFFFFE);
    drone.sock().send(hello.data(), hello.size(), listen);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } else {
    chain = std::make_unique<bench::ForwarderChain>(forwarderOf(kind), drone.port(), 1);
    if (!chain->ok()) {
      r.error = "the forwarder did not start (is socat installed?)";
      return r;
    }
    to = chain->entry();
  }
  bench::RatePath p{server, to, drone,
                    [&datagram](std::uint64_t) -> const Bytes& { return datagram; }, {}};
  bench::SocketDrops drops;
  drops.watch("drone", drone.port());
  drops.watch(kind == Path::Relay ? "relay" : "entry", to);
  r.best = bench::highestRate(p, 5000);
  bench::searchFigures(r, p, datagram, pathName(kind));
  r.counters["load"] = bench::loadAverage();  // when this path was measured
  drops.into(r.counters);
  stop = true;
  if (drain.joinable()) drain.join();
  r.label = std::string(kind == Path::Relay ? "server=plain socket" : "server=none") +
            " counter=" + bench::Counter::kKind + "@drone hops=1 bound=" + r.bound;
  bench::refuseCounterBound(r);
  return r;
}

// Each path measured once per run, for its own benchmark and as a baseline of the others.
bench::Measured<Path> rateOf(measureServerToDrone, pathName);

void serverToDroneBench(benchmark::State& state, Path kind) {
  bench::rateBench(state, rateOf, kind, Path::Socat1, Path::Zero1);
}

void BM_ServerToDroneRelay(benchmark::State& state) { serverToDroneBench(state, Path::Relay); }
void BM_ServerToDroneSocat(benchmark::State& state) { serverToDroneBench(state, Path::Socat1); }
void BM_ServerToDroneZero(benchmark::State& state) { serverToDroneBench(state, Path::Zero1); }
BENCHMARK(BM_ServerToDroneRelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ServerToDroneSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ServerToDroneZero)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
