// The drone-side relay's MAVLink path against socat, measured from outside with plain sockets.
//
// BM_RoundTrip: a drone socket sends a 40-byte frame to the relay's listener; the relay carries it
// to the fake relay server, which echoes it on the same tunnel; the relay writes it back to the
// drone. The baseline puts one socat UDP forwarder in the relay's place and a plain UDP echo in
// the server's. Counters: median_us and p99_us of the round trip.
//
// BM_ServerToDrone: the highest rate of 1,200-byte tunnel datagrams from the server that reaches
// the drone with no loss over a 5 s trial (doubling, then bisection). The baseline sends the bare
// datagrams through one socat forwarder. The sender and the drone socket are the same code on
// both paths. Counter: max_pps.
//
// BM_RoundTripRelayStandIn: the round trip with the minimal stand-in server of standin_server.h
// in the fake's place (it echoes on the tunnel); BM_RoundTripRelay measures the shared fake.
//
// Run by hand: ./build/bench/relay_bench (socat must be installed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/scope.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_server.h"

#include "bench_rate.h"
#include "bench_udp.h"
#include "standin_server.h"

namespace {

using namespace quibo;
using bench::app;
using bench::freePort;
using bench::reportLatencies;
using bench::Sock;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSession = 0x51B0B0B0;
constexpr int kRoundTrips = 2000;
constexpr std::size_t kFrame = 40;
constexpr std::size_t kBulk = 1200;
constexpr auto kTrial = std::chrono::seconds(5);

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

// socat in a relay's place: datagrams from the first peer go to the target and back.
class Socat {
 public:
  Socat(std::uint16_t listenPort, std::uint16_t targetPort) {
    proc_.start("socat", {QString("UDP4-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(listenPort),
                          QString("UDP4:127.0.0.1:%1").arg(targetPort)});
    ok_ = proc_.waitForStarted(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Socat() {
    proc_.kill();
    proc_.waitForFinished(3000);
  }
  bool ok() const { return ok_; }

 private:
  QProcess proc_;
  bool ok_ = false;
};

// A frame that carries its own index, so heartbeats and late echoes are told apart.
Bytes frame(std::uint32_t i) {
  Bytes f(kFrame, 0x55);
  f[0] = 0xFD;
  PutU32(f.data() + 4, i);
  return f;
}

// Sends kRoundTrips frames one at a time from drone to port and times each echo.
std::vector<double> roundTrips(const Sock& drone, std::uint16_t port) {
  std::vector<double> us;
  std::vector<std::uint8_t> buf(65536);
  for (std::uint32_t i = 0; i < kRoundTrips; ++i) {
    Bytes f = frame(i);
    auto t0 = Clock::now();
    if (!drone.send(f.data(), f.size(), port)) continue;
    for (;;) {
      ssize_t n = drone.recv(buf.data(), buf.size(), 1000);
      if (n < 0) break;  // lost: not counted
      if (static_cast<std::size_t>(n) == kFrame && GetU32(buf.data() + 4) == i) {
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        break;
      }
    }
  }
  return us;
}

// Waits until a frame sent to port comes back, i.e. the whole path is up.
bool warmUp(const Sock& drone, std::uint16_t port) {
  std::vector<std::uint8_t> buf(65536);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    Bytes f = frame(0xFFFFFFFF);
    drone.send(f.data(), f.size(), port);
    ssize_t n = drone.recv(buf.data(), buf.size(), 100);
    if (n == static_cast<ssize_t>(kFrame) && GetU32(buf.data() + 4) == 0xFFFFFFFF) return true;
  }
  return false;
}

void measureRoundTrips(benchmark::State& state, const Sock& drone, std::uint16_t listen) {
  std::vector<double> us;
  for (auto _ : state) {
    auto run = roundTrips(drone, listen);
    us.insert(us.end(), run.begin(), run.end());
  }
  reportLatencies(state, us);
}

void BM_RoundTripRelay(benchmark::State& state) {
  app();  // before any thread with an event loop starts
  testsupport::FakeRelayServer server;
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
  Sock drone;
  const std::uint16_t listen = freePort();
  Relay relay(server.Port(), listen, drone.port);
  if (!warmUp(drone, listen)) {
    state.SkipWithError("relay path did not come up");
    return;
  }
  measureRoundTrips(state, drone, listen);
}
BENCHMARK(BM_RoundTripRelay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through the minimal stand-in server (standin_server.h), which echoes on the tunnel.
void BM_RoundTripRelayStandIn(benchmark::State& state) {
  app();  // before any thread with an event loop starts
  bench::StandInServer server(bench::StandInServer::Mode::Echo);
  Sock drone;
  const std::uint16_t listen = freePort();
  Relay relay(server.port(), listen, drone.port);
  if (!warmUp(drone, listen)) {
    state.SkipWithError("relay path did not come up");
    return;
  }
  measureRoundTrips(state, drone, listen);
}
BENCHMARK(BM_RoundTripRelayStandIn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTripSocat(benchmark::State& state) {
  app();  // before any thread with an event loop starts
  Sock echo;
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      std::uint16_t from = 0;
      ssize_t n = echo.recv(buf.data(), buf.size(), 100, &from);
      if (n > 0) echo.send(buf.data(), static_cast<std::size_t>(n), from);
    }
  });
  Sock drone;
  const std::uint16_t listen = freePort();
  Socat socat(listen, echo.port);
  if (!socat.ok() || !warmUp(drone, listen)) {
    stop = true;
    echoer.join();
    state.SkipWithError("socat path did not come up (is socat installed?)");
    return;
  }
  measureRoundTrips(state, drone, listen);
  stop = true;
  echoer.join();
}
BENCHMARK(BM_RoundTripSocat)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts bulk datagrams reaching the drone socket.
bool isBulk(const std::uint8_t*, ssize_t n) { return n == static_cast<ssize_t>(kBulk); }

bool trial(const Sock& sender, std::uint16_t to, const Bytes& datagram, bench::Counter& drone,
           double pps) {
  drone.reset();
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + kTrial;
  for (auto now = start; now < end; now = Clock::now()) {
    const double due = std::chrono::duration<double>(now - start).count() * pps;
    while (static_cast<double>(sent) < due) {
      if (!sender.send(datagram.data(), datagram.size(), to)) break;
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return drone.count() == sent;
}

double highestRate(const Sock& sender, std::uint16_t to, const Bytes& datagram,
                   bench::Counter& drone) {
  double good = 0, bad = 0;
  for (double r = 5000; r <= 2e6; r *= 2) {
    if (!trial(sender, to, datagram, drone, r)) {
      bad = r;
      break;
    }
    good = r;
  }
  if (bad == 0) return good;
  for (int i = 0; i < 4; ++i) {
    const double mid = (good + bad) / 2;
    (trial(sender, to, datagram, drone, mid) ? good : bad) = mid;
  }
  return good;
}

void BM_ServerToDroneRelay(benchmark::State& state) {
  app();  // before any thread with an event loop starts
  // The server is a plain socket here so that it sends exactly as the baseline does; it only
  // acknowledges the registration and opens the MAVLink tunnel.
  Sock server;
  bench::Counter drone(isBulk);
  const std::uint16_t listen = freePort();
  Relay relay(server.port, listen, drone.port());
  std::vector<std::uint8_t> buf(65536);
  std::uint16_t relayPort = 0;
  bool opened = false;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!opened && Clock::now() < until) {
    std::uint16_t from = 0;
    ssize_t n = server.recv(buf.data(), buf.size(), 100, &from);
    if (n >= 9 && buf[3] == 1) {
      relayPort = from;
      Bytes ack = testsupport::BuildFakeEnvelope(16, kSession, 0);
      Bytes open = testsupport::BuildFakeEnvelope(17, kSession, 0, openMavlinkTunnel());
      server.send(ack.data(), ack.size(), relayPort);
      server.send(open.data(), open.size(), relayPort);
    }
    if (n >= 9 && buf[3] == 2) opened = true;  // TUNNEL_READY
  }
  if (!opened) {
    state.SkipWithError("relay did not open the MAVLink tunnel");
    return;
  }
  // Drain what the relay keeps sending (keepalives, registrations) on a side thread.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<std::uint8_t> b(65536);
    while (!stop) (void)server.recv(b.data(), b.size(), 50);
  });
  Bytes payload(kBulk, 0xA5);
  Bytes datagram = testsupport::BuildFakeEnvelope(48, kSession, 1, payload);
  double best = 0;
  for (auto _ : state) best = highestRate(server, relayPort, datagram, drone);
  stop = true;
  drain.join();
  state.counters["max_pps"] = best;
}
BENCHMARK(BM_ServerToDroneRelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ServerToDroneSocat(benchmark::State& state) {
  app();  // before any thread with an event loop starts
  Sock server;
  bench::Counter drone(isBulk);
  const std::uint16_t listen = freePort();
  Socat socat(listen, drone.port());
  if (!socat.ok()) {
    state.SkipWithError("socat did not start");
    return;
  }
  Bytes datagram(kBulk, 0xA5);
  double best = 0;
  for (auto _ : state) best = highestRate(server, listen, datagram, drone);
  state.counters["max_pps"] = best;
}
BENCHMARK(BM_ServerToDroneSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
