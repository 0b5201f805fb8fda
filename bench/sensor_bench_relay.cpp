// The sensor pipeline end to end through proxyrun::Start against the fake relay server (not the
// minimal stand-in: what is measured is the sensor budget's pace, not the engine's ceiling):
// a burst of 20,000 readings from their arrival in the queue to the last one delivered at the
// server, and the replay of 20,000 unforwarded outbox rows after a registration. Both leave at
// the sensor send budget (kSensorSendPerSecond), so about 10 s each is the expected figure; the
// counters say how many arrived, how many were lost and how many came twice.
//
//   ./build/bench/sensor_bench --benchmark_filter=ToFakeRelay
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_udp.h"
#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/scope.h"
#include "protocol/sensor.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/sensor_outbox.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace relaybench {

using namespace quibo;
using namespace quibo::proxyrun;


constexpr int kReadings = 20000;
constexpr std::uint32_t kSession = 0x5E5E0B01;
const char kKey[] = "bench-key";

std::string idOf(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "bench-%05d", i);
  return id;
}

protocol::SensorObservation reading(int i) {
  protocol::SensorObservation o;
  o.ObservationID = idOf(i);
  o.NodeID = "a1b2c3";
  o.CapturedAt = Time::FromUnix(1700000000 + i);
  o.Channels = {{"air_temp", "celsius", 20.0 + i % 10}, {"humidity", "percent", 40}};
  return o;
}

struct Delivery {
  std::size_t delivered = 0, duplicates = 0;
};

// Waits (running this thread's loop) until the server holds n sensor observations, then counts
// the distinct ids among them.
Delivery waitDelivered(const testsupport::FakeRelayServer& server, std::size_t n) {
  (void)server.WaitFor([n](const std::vector<testsupport::FakeDatagram>& all) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& d) {
             return d.header.valid && d.header.type == protocol::TypeSensorObservation;
           })) >= n;
  }, 120000);
  std::set<std::string> ids;
  std::size_t total = 0;
  for (const auto& d : server.Datagrams()) {
    if (!d.header.valid || d.header.type != protocol::TypeSensorObservation) continue;
    ++total;
    if (auto m = testsupport::fakewire::ReadSensorObservation(ByteView(d.bytes).subspan(9))) {
      ids.insert(m->id);
    }
  }
  return {ids.size(), total - ids.size()};
}

// One relay session against server on its own thread, until the scope ends.
struct Session {
  ScopePtr scope = Scope::NewRoot();
  std::unique_ptr<QThread> thread;

  Session(const testsupport::FakeRelayServer& server, ObservationQueue q) {
    Config cfg;
    cfg.RelayAddr = "127.0.0.1:" + std::to_string(server.Port());
    cfg.SessionID = kSession;
    cfg.APIKey = kKey;
    cfg.SensorObservations = std::move(q);
    thread.reset(QThread::create([this, cfg] { (void)Start(scope, cfg); }));
    thread->start();
  }
  ~Session() {
    scope->Cancel();
    thread->wait();
  }
};

void report(benchmark::State& state, const Delivery& d) {
  state.counters["delivered"] = static_cast<double>(d.delivered);
  state.counters["lost"] = static_cast<double>(kReadings - static_cast<int>(d.delivered));
  state.counters["duplicates"] = static_cast<double>(d.duplicates);
  state.SetItemsProcessed(state.iterations() * kReadings);
  if (d.delivered < static_cast<std::size_t>(kReadings)) state.SkipWithError("readings lost");
}

void BM_SensorBurstToFakeRelay(benchmark::State& state) {
  bench::app();
  Delivery last;
  for (auto _ : state) {
    QTemporaryDir dir;
    qputenv("QUIBO_SENSOR_OUTBOX", QDir(dir.path()).filePath("outbox.db").toUtf8());
    testsupport::FakeRelayServer server;
    server.SetSessionKey(kSession, std::string_view(kKey));
    server.AutoAck(true);
    server.AnswerKeepalives(true);
    auto q = std::make_shared<BoundedQueue<protocol::SensorObservation>>(kReadings);
    Session session(server, q);
    (void)server.WaitForRegisterCount(1, 1, 10000);
    std::vector<protocol::SensorObservation> in;
    for (int i = 0; i < kReadings; ++i) in.push_back(reading(i));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& o : in) (void)q->TryPush(std::move(o));
    last = waitDelivered(server, kReadings);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  qunsetenv("QUIBO_SENSOR_OUTBOX");
  report(state, last);
}
BENCHMARK(BM_SensorBurstToFakeRelay)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_SensorReplayToFakeRelay(benchmark::State& state) {
  bench::app();
  Delivery last;
  for (auto _ : state) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("outbox.db");
    {
      auto box = openSensorOutbox(path.toStdString(), SystemClock());
      std::vector<outboxRecord> rows;
      for (int i = 0; i < kReadings; ++i) {
        rows.push_back({idOf(i), "observation", *protocol::SerializeSensorObservation(reading(i)), i});
      }
      (void)(*box)->BufferAll(rows);
    }
    qputenv("QUIBO_SENSOR_OUTBOX", path.toUtf8());
    testsupport::FakeRelayServer server;
    server.SetSessionKey(kSession, std::string_view(kKey));
    server.AutoAck(true);
    server.AnswerKeepalives(true);
    const auto t0 = std::chrono::steady_clock::now();
    Session session(server, std::make_shared<BoundedQueue<protocol::SensorObservation>>(256));
    last = waitDelivered(server, kReadings);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  qunsetenv("QUIBO_SENSOR_OUTBOX");
  report(state, last);
}
BENCHMARK(BM_SensorReplayToFakeRelay)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace relaybench
