// The whole operator-side MAVLink path against socat, measured from outside with plain sockets:
// ground station <-> client engine <-> fake relay server (bridging) <-> relay engine <-> drone.
//
// BM_RoundTrip: the ground-station socket sends a 40-byte ATTITUDE-sized frame to the client's
// endpoint; it travels through the fake server and the relay to a drone socket that echoes it,
// and back the same way. The baseline chains three socat UDP forwarders in place of client,
// server and relay. Counters: median_us and p99_us of the round trip.
//
// BM_DroneToGCS: the highest rate of those frames from the drone socket that reaches the
// ground-station socket with no loss for 10 s (2 s trials doubling, then bisection, then 10 s
// confirmations, each 15% lower after a failure). The baseline sends through the three chained
// socat forwarders. The sender and the counting socket are the same code on both paths.
// Counters: max_pps; for the last trial that lost frames, the share of its frames that reached
// the ground station (loss_at_end) and, on the bridged path, the shares the server received
// (loss_hop_in, which counts the engines' own control messages too) and passed on
// (loss_hop_out).
//
// BM_RoundTripStandIn: the round trip with the minimal stand-in server of standin_server.h in
// the fake's place (BM_RoundTripBridged measures the shared fake).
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
using bench::reportLatencies;
using bench::reportRate;
using bench::SocatChain;
using bench::Sock;
using bench::udpDrops;
using Clock = std::chrono::steady_clock;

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
class EchoDrone {
 public:
  EchoDrone() : thread_([this] { run(); }) {}
  ~EchoDrone() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return sock_.port; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::uint16_t from = 0;
      ssize_t n = sock_.recv(buf.data(), buf.size(), 50, &from);
      if (isFrame(buf.data(), n)) sock_.send(buf.data(), static_cast<std::size_t>(n), from);
    }
  }
  Sock sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends kRoundTrips frames one at a time from gcs to port and times each echo.
std::vector<double> roundTrips(const Sock& gcs, std::uint16_t port) {
  std::vector<double> us;
  std::vector<std::uint8_t> buf(65536);
  for (std::uint32_t i = 0; i < kRoundTrips; ++i) {
    Bytes f = frame(i);
    auto t0 = Clock::now();
    if (!gcs.send(f.data(), f.size(), port)) continue;
    for (;;) {
      ssize_t n = gcs.recv(buf.data(), buf.size(), 1000);
      if (n < 0) break;  // lost: not counted
      if (isFrame(buf.data(), n) && GetU32(buf.data() + 10) == i) {
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        break;
      }
    }
  }
  return us;
}

// Waits until a frame sent to port comes back, i.e. the whole path is up.
bool warmUp(const Sock& gcs, std::uint16_t port) {
  std::vector<std::uint8_t> buf(65536);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    Bytes f = frame(0xFFFFFFFF);
    gcs.send(f.data(), f.size(), port);
    ssize_t n = gcs.recv(buf.data(), buf.size(), 100);
    if (isFrame(buf.data(), n) && GetU32(buf.data() + 10) == 0xFFFFFFFF) return true;
  }
  return false;
}

void roundTripBench(benchmark::State& state, bool standIn) {
  Sock gcs;
  EchoDrone drone;
  Bridged path(gcs.port, drone.port(), standIn);
  if (!path.up() || !warmUp(gcs, path.endpoint())) {
    state.SkipWithError("bridged path did not come up");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto run = roundTrips(gcs, path.endpoint());
    us.insert(us.end(), run.begin(), run.end());
  }
  reportLatencies(state, us);
}

void BM_RoundTripBridged(benchmark::State& state) { roundTripBench(state, false); }
BENCHMARK(BM_RoundTripBridged)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTripStandIn(benchmark::State& state) { roundTripBench(state, true); }
BENCHMARK(BM_RoundTripStandIn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTripSocat(benchmark::State& state) {
  Sock gcs;
  EchoDrone drone;
  SocatChain chain(drone.port());
  if (!chain.ok() || !warmUp(gcs, chain.entry())) {
    state.SkipWithError("socat path did not come up (is socat installed?)");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto run = roundTrips(gcs, chain.entry());
    us.insert(us.end(), run.begin(), run.end());
  }
  reportLatencies(state, us);
}
BENCHMARK(BM_RoundTripSocat)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DroneToGCSBridged(benchmark::State& state) {
  Counter gcs(isFrame);
  Sock drone;
  Bridged path(gcs.port(), drone.port);
  if (!path.up()) {
    state.SkipWithError("bridged path did not come up");
    return;
  }
  // The tunnels are up on both sides; the first frames show the path carries.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (gcs.count() == 0 && Clock::now() < until) {
    Bytes f = frame(0);
    drone.send(f.data(), f.size(), path.relayListen());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (gcs.count() == 0) {
    state.SkipWithError("bridged path carried nothing");
    return;
  }
  const Bytes f = frame(7);
  RatePath p{drone, path.relayListen(), gcs, [&f](std::uint64_t) -> const Bytes& { return f; },
             [&path] {
               const auto st = path.serverState();
               return std::pair<std::uint64_t, std::uint64_t>(st.received_count,
                                                              st.bridge_forwarded);
             }};
  double best = 0;
  for (auto _ : state) best = highestRate(p);
  reportRate(state, p, best);
  // Kernel drops per socket along the way: which receive buffer overflowed.
  std::uint16_t clientControl = 0;
  for (const auto& r : path.serverState().registrations) {
    if (r.role == 2) clientControl = r.port;
  }
  state.counters["drops_relay_listen"] = udpDrops(path.relayListen());
  state.counters["drops_server"] = udpDrops(path.serverPort());
  state.counters["drops_client_control"] = udpDrops(clientControl);
  state.counters["drops_gcs"] = udpDrops(gcs.port());
}
BENCHMARK(BM_DroneToGCSBridged)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DroneToGCSSocat(benchmark::State& state) {
  Counter gcs(isFrame);
  Sock drone;
  SocatChain chain(gcs.port());
  if (!chain.ok()) {
    state.SkipWithError("socat did not start");
    return;
  }
  const Bytes f = frame(7);
  RatePath p{drone, chain.entry(), gcs, [&f](std::uint64_t) -> const Bytes& { return f; }, {}};
  double best = 0;
  for (auto _ : state) best = highestRate(p);
  reportRate(state, p, best);
  state.counters["drops_gcs"] = udpDrops(gcs.port());
}
BENCHMARK(BM_DroneToGCSSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
