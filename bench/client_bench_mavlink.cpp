// The whole operator-side MAVLink path against socat, measured from outside with plain sockets:
// ground station <-> client engine <-> fake relay server (bridging) <-> relay engine <-> drone.
//
// BM_RoundTrip*: the ground-station socket sends a 40-byte ATTITUDE-sized frame to the client's
// endpoint; it travels through the fake server and the relay to a drone socket that echoes it,
// and back the same way. The baselines chain three socat UDP forwarders (Socat), or three
// zero-work forwarders of zero_forward.cpp (Zero), in place of client, server and relay; StandIn
// puts the minimal stand-in server of standin_server.h in the fake's place. Each benchmark takes
// its round trips in turn with both baselines' (one trip each), so that the machine's load at a
// moment falls on all alike. Counters: median_us and p99_us of 3 x 2000 round trips, and ours ÷
// each baseline taken beside it (median_x_socat, median_x_zero, p99_x_socat, p99_x_zero).
//
// BM_DroneToGCS*: the highest rate of those frames from the drone socket that reaches the
// ground-station socket with no loss for 10 s (the search of bench_rate.h: a trial holds only
// when the rate really sent was within 2 % of the rate asked). The baselines send through three
// chained socat or zero-work forwarders. The sender and the counting socket (a recvmmsg reader)
// are the same code on every path. Counters: max_pps, both ratios, the counter's own ceiling for
// these frames measured right after each path's search from 1.5x its figure up (ceiling_pps,
// ceiling_x; the label's bound= says what bounded the search, and a search bounded by losses at
// the counter's own socket reports that instead of a rate); for the last trial that lost frames, the share of its
// frames that reached the ground station (loss_at_end) and, on the bridged path, the shares the
// server received (loss_hop_in, which counts the engines' own control messages too) and passed
// on (loss_hop_out); the kernel's drop counters per socket.
//
// Run by hand: ./build/bench/client_bench (socat must be installed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "mavlink/mavlink.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"

#include "bench_rate.h"
#include "bench_udp.h"
#include "standin_server.h"

namespace {

using namespace quibo;
using bench::app;
using bench::Counter;
using bench::freePort;
using bench::highestRate;
using bench::RatePath;
using bench::Sock;
using bench::udpDrops;

constexpr std::uint32_t kSession = 0xC11E0B0B;
const std::string kKey = "bench-key";
constexpr int kRoundTrips = 2000;
constexpr std::size_t kFrame = 40;  // MAVLink 2 ATTITUDE: 10 header + 28 payload + 2 checksum

// A MAVLink 2 ATTITUDE frame from the drone (system 1) whose time field carries its index, so
// late and foreign datagrams are told apart.
Bytes frame(std::uint32_t i) {
  Bytes f(kFrame, 0x55);
  f[0] = 0xFD;
  f[1] = 28;
  f[2] = 0;
  f[3] = 0;
  f[4] = static_cast<std::uint8_t>(i);
  f[5] = 1;
  f[6] = 1;
  f[7] = 30;
  f[8] = 0;
  f[9] = 0;
  PutU32(f.data() + 10, i);
  const std::uint16_t crc =
      mavlink::crc16(ByteView(f).subspan(1, kFrame - 3), *mavlink::CRCExtra(mavlink::MsgAttitude));
  f[kFrame - 2] = static_cast<std::uint8_t>(crc);
  f[kFrame - 1] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}
bool isFrame(const std::uint8_t* d, ssize_t n) {
  return n == static_cast<ssize_t>(kFrame) && d[0] == 0xFD && d[7] == 30;
}
// Takes frame i come back.
auto frameBack(std::uint32_t i) {
  return [i](const std::uint8_t* d, ssize_t n) { return isFrame(d, n) && GetU32(d + 10) == i; };
}

// The fake server in bridging mode and both engines, wired from a ground-station port to a drone
// port. The endpoint is where the ground station sends; the relay's listener is where the drone
// sends.
// With standIn the engines register with the minimal stand-in of standin_server.h instead.
class Bridged {
 public:
  Bridged(std::uint16_t gcsPort, std::uint16_t dronePort, bool standIn = false)
      : endpoint_(freePort()), relayListen_(freePort()) {
    clilog::SetOutput([](std::string_view) {});
    server_.SetSessionKey(kSession, kKey);
    server_.KeepDatagrams(false);
    server_.EnableBridge();
    if (standIn) {
      standIn_ = std::make_unique<bench::StandInServer>(bench::StandInServer::Mode::Forward, 0,
                                                        endpoint_);
    }
    const std::string relayAddr =
        "127.0.0.1:" + std::to_string(standIn_ ? standIn_->port() : server_.Port());

    relay_.RelayAddr = relayAddr;
    relay_.SessionID = kSession;
    relay_.APIKey = kKey;
    relay_.MavlinkListen = "127.0.0.1:" + std::to_string(relayListen_);
    relay_.DroneMavlink = "127.0.0.1:" + std::to_string(dronePort);
    relay_.MavlinkLog = "none";
    relay_.NoRecording = true;

    client_.RelayAddr = relayAddr;
    client_.SessionID = kSession;
    client_.APIKey = kKey;
    client_.MavlinkListen = "127.0.0.1:" + std::to_string(endpoint_);
    client_.GCSMavlink = "127.0.0.1:" + std::to_string(gcsPort);
    client_.RTSPListen = "127.0.0.1:5554";
    client_.MavlinkLog = "none";

    relayThread_.reset(QThread::create([this] { (void)proxyrun::Start(relayScope_, relay_); }));
    clientThread_.reset(QThread::create([this] { (void)clientrun::Start(clientScope_, client_); }));
    relayThread_->start();
    clientThread_->start();
    up_ = standIn_ ? testsupport::WaitUntil([&] { return standIn_->paired(); }, 10000)
                   : server_.WaitForTunnelRegistered(1, 1, 10000) &&
                         server_.WaitForTunnelRegistered(2, 1, 10000);
  }
  ~Bridged() {
    relayScope_->Cancel();
    clientScope_->Cancel();
    relayThread_->wait();
    clientThread_->wait();
    clilog::SetOutput({});
  }
  bool up() const { return up_; }
  std::uint16_t endpoint() const { return endpoint_; }
  std::uint16_t relayListen() const { return relayListen_; }
  testsupport::FakeRelayState serverState() const { return server_.State(); }
  std::uint16_t serverPort() const { return server_.Port(); }

 private:
  QCoreApplication* app_ = &app();  // before the server, whose thread needs it
  testsupport::FakeRelayServer server_;
  std::unique_ptr<bench::StandInServer> standIn_;
  std::uint16_t endpoint_;
  std::uint16_t relayListen_;
  proxyrun::Config relay_;
  clientrun::Config client_;
  ScopePtr relayScope_ = Scope::NewRoot();
  ScopePtr clientScope_ = Scope::NewRoot();
  std::unique_ptr<QThread> relayThread_;
  std::unique_ptr<QThread> clientThread_;
  bool up_ = false;
};

// A drone that sends every frame back where it came from; the relay's own heartbeats are not
// frames and are left alone.
using EchoDrone = bench::Echo<isFrame>;

// The frame that shows the whole path is up when it comes back.
constexpr std::uint32_t kWarmUp = 0xFFFFFFFF;

// Which path a benchmark measures.
enum class Path { Bridged, StandIn, Socat3, Zero3 };

const char* pathName(Path p) {
  switch (p) {
    case Path::Bridged: return "Bridged";
    case Path::StandIn: return "StandIn";
    case Path::Socat3: return "Socat3";
    case Path::Zero3: return "Zero3";
  }
  return "";
}

bench::Forwarder forwarderOf(Path p) {
  return p == Path::Socat3 ? bench::Forwarder::Socat : bench::Forwarder::ZeroWork;
}

// One path set up for round trips: its ground-station socket, echoing drone and what is between.
struct Rig {
  Sock gcs;
  EchoDrone drone;
  std::unique_ptr<Bridged> path;
  std::unique_ptr<bench::ForwarderChain> chain;
  std::uint16_t entry = 0;
  std::vector<double> us;

  explicit Rig(Path kind) {
    if (kind == Path::Bridged || kind == Path::StandIn) {
      path = std::make_unique<Bridged>(gcs.port, drone.port(), kind == Path::StandIn);
      if (path->up()) entry = path->endpoint();
    } else {
      chain = std::make_unique<bench::ForwarderChain>(forwarderOf(kind), drone.port());
      if (chain->ok()) entry = chain->entry();
    }
    if (entry != 0 && !bench::comesBack(gcs, entry, frame(kWarmUp), frameBack(kWarmUp))) entry = 0;
  }
};

void roundTripBench(benchmark::State& state, Path kind) {
  bench::roundTripFigures<Rig>(
      state, kind, Path::Socat3, Path::Zero3, kRoundTrips, std::string("roundtrip_") + pathName(kind),
      kind == Path::Bridged   ? "server=fake, interleaved with both baselines"
      : kind == Path::StandIn ? "server=stand-in, interleaved with both baselines"
                              : "server=none, interleaved with the other baseline",
      [](Rig& r, std::uint32_t i, std::vector<std::uint8_t>& buf) {
        return bench::roundTrip(r.gcs, r.entry, frame(i), buf, frameBack(i));
      });
}

void BM_RoundTripBridged(benchmark::State& state) { roundTripBench(state, Path::Bridged); }
void BM_RoundTripStandIn(benchmark::State& state) { roundTripBench(state, Path::StandIn); }
void BM_RoundTripSocat(benchmark::State& state) { roundTripBench(state, Path::Socat3); }
void BM_RoundTripZero(benchmark::State& state) { roundTripBench(state, Path::Zero3); }
BENCHMARK(BM_RoundTripBridged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripStandIn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripSocat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripZero)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One drone -> ground-station rate measurement: the figure, its counters, or why it failed.
bench::RateResult measureDroneToGCS(Path kind) {
  bench::RateResult r;
  Counter gcs(isFrame);
  Sock drone;
  std::unique_ptr<Bridged> path;
  std::unique_ptr<bench::ForwarderChain> chain;
  std::uint16_t entry = 0;
  if (kind == Path::Bridged) {
    path = std::make_unique<Bridged>(gcs.port(), drone.port);
    if (!path->up()) {
      r.error = "bridged path did not come up";
      return r;
    }
    entry = path->relayListen();
    // The tunnels are up on both sides; the first frames show the path carries.
    const Bytes first = frame(0);
    if (!bench::carries([&] { drone.send(first.data(), first.size(), entry); },
                        [&] { return gcs.count(); }, std::chrono::milliseconds(50))) {
      r.error = "bridged path carried nothing";
      return r;
    }
  } else {
    chain = std::make_unique<bench::ForwarderChain>(forwarderOf(kind), gcs.port());
    if (!chain->ok()) {
      r.error = "the forwarders did not start (is socat installed?)";
      return r;
    }
    entry = chain->entry();
  }
  const Bytes f = frame(7);
  RatePath p{drone, entry, gcs, [&f](std::uint64_t) -> const Bytes& { return f; }, {}};
  if (path) {
    p.hops = [&path] {
      const auto st = path->serverState();
      return std::pair<std::uint64_t, std::uint64_t>(st.received_count, st.bridge_forwarded);
    };
  }
  // Kernel drops per socket along the way: which receive buffer overflowed.
  bench::SocketDrops drops;
  drops.watch("gcs", gcs.port());
  drops.watch("entry", entry);
  r.best = highestRate(p);
  bench::searchFigures(r, p, f, pathName(kind));
  r.counters["load"] = bench::loadAverage();  // when this path was measured
  drops.into(r.counters);
  if (path) {
    std::uint16_t clientControl = 0;
    for (const auto& reg : path->serverState().registrations) {
      if (reg.role == 2) clientControl = reg.port;
    }
    r.counters["drops_server"] = udpDrops(path->serverPort());
    r.counters["drops_client_control"] = udpDrops(clientControl);
  }
  r.label = std::string(kind == Path::Bridged ? "server=fake" : "server=none") +
            " counter=" + Counter::kKind + "@gcs hops=3 bound=" + r.bound;
  bench::refuseCounterBound(r);
  return r;
}

// Each path measured once per run, for its own benchmark and as a baseline of the others.
bench::Measured<Path> rateOf(measureDroneToGCS, pathName);

void droneToGCSBench(benchmark::State& state, Path kind) {
  bench::rateBench(state, rateOf, kind, Path::Socat3, Path::Zero3);
}

void BM_DroneToGCSBridged(benchmark::State& state) { droneToGCSBench(state, Path::Bridged); }
void BM_DroneToGCSSocat(benchmark::State& state) { droneToGCSBench(state, Path::Socat3); }
void BM_DroneToGCSZero(benchmark::State& state) { droneToGCSBench(state, Path::Zero3); }
BENCHMARK(BM_DroneToGCSBridged)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DroneToGCSSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DroneToGCSZero)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
