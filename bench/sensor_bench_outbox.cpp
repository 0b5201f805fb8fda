// The sensor outbox: buffering and replay against a naive store on the same kind of file, a
// radio's burst of 3,000 readings from the gateway's thread into outbox rows against one
// transaction per row, and a simulated day of a flapping link (peak rows, rows re-sent per
// registration).
//
//   ./build/bench/sensor_bench --benchmark_filter=Outbox

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QDir>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_udp.h"
#include "base/clock.h"
#include "base/ulid.h"
#include "proxyrun/sensor_forward.h"
#include "protocol/sensor.h"
#include "proxyrun/sensor_outbox.h"

using namespace quibo;
using namespace quibo::proxyrun;
using namespace std::chrono_literals;

namespace {

const Bytes kPayload(180, '{');  // about one observation's JSON

std::vector<outboxRecord> burst(int n, std::int64_t& next) {
  std::vector<outboxRecord> out;
  for (int i = 0; i < n; ++i) out.push_back({NewULID(++next * 1000), "observation", kPayload, next});
  return out;
}

// The straightforward store: a statement prepared for every row, each write its own commit, the
// replay list read whole.
class NaiveStore {
 public:
  explicit NaiveStore(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS outbox (id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
                 "payload BLOB NOT NULL, captured_at INTEGER NOT NULL, created_at INTEGER NOT "
                 "NULL, forwarded_at INTEGER);"
                 "CREATE INDEX IF NOT EXISTS idx_outbox_forwarded ON outbox(forwarded_at);"
                 "CREATE INDEX IF NOT EXISTS idx_outbox_created ON outbox(created_at);",
                 nullptr, nullptr, nullptr);
  }
  ~NaiveStore() { sqlite3_close_v2(db_); }
  void Buffer(const outboxRecord& r, std::int64_t now) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO outbox (id, kind, payload, captured_at, created_at, "
                       "forwarded_at) VALUES (?, ?, ?, ?, ?, NULL) ON CONFLICT(id) DO NOTHING",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, r.ID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, r.Kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 3, r.Payload.data(), static_cast<int>(r.Payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, r.CapturedAt);
    sqlite3_bind_int64(s, 5, now);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  std::vector<replayRow> PendingReplay(std::int64_t since) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT id, kind, payload FROM outbox WHERE forwarded_at IS NULL OR "
                       "forwarded_at >= ? ORDER BY created_at",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, since);
    std::vector<replayRow> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      replayRow r;
      r.ID = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      r.Kind = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
      r.Payload.assign(p, p + sqlite3_column_bytes(s, 2));
      out.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    return out;
  }
  void MarkForwarded(const std::string& id, std::int64_t now) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "UPDATE outbox SET forwarded_at = ? WHERE id = ?", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, now);
    sqlite3_bind_text(s, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string fileIn(const QTemporaryDir& d) {
  return QDir(d.path()).filePath("sensor-outbox.db").toStdString();
}

void BM_OutboxBufferBursts(benchmark::State& state) {
  QTemporaryDir dir;
  FakeClock clock;
  auto box = std::move(*openSensorOutbox(fileIn(dir), clock));
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto recs = burst(256, next);
    state.ResumeTiming();
    (void)box->BufferAll(recs);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_OutboxBufferBursts)->Unit(benchmark::kMillisecond);

void BM_OutboxBufferBurstsNaive(benchmark::State& state) {
  QTemporaryDir dir;
  NaiveStore store(fileIn(dir));
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto recs = burst(256, next);
    state.ResumeTiming();
    for (const auto& r : recs) store.Buffer(r, next);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_OutboxBufferBurstsNaive)->Unit(benchmark::kMillisecond);

constexpr int kBurst = 3000;

protocol::SensorObservation reading(int i) {
  protocol::SensorObservation o;
  o.NodeID = "a1b2c3";
  o.CapturedAt = Time::FromUnix(1700000000 + i);
  o.Channels = {{"air_temp", "celsius", 20.0 + i % 10}, {"humidity", "percent", 40}};
  return o;
}

// A radio's dump of stored readings: the gateway's thread hands 3,000 decoded readings to the
// queue as the own gateway does (waiting for room), the engine's loop drains them into the outbox
// a batch per transaction. Timed from the first reading to the last row.
void BM_OutboxGatewayBurst(benchmark::State& state) {
  bench::app();
  std::uint64_t dropped = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    FakeClock clock;
    auto box = std::move(*openSensorOutbox(fileIn(dir), clock));
    auto q = std::make_shared<BoundedQueue<protocol::SensorObservation>>(kSensorDrainMax);
    QEventLoop loop;
    std::size_t kept = 0;
    sensorForwarderEnv env;
    env.send = [](const std::string&, ByteView) -> Result<void> { return {}; };
    env.linkUp = [] { return false; };  // kept only: the rows are what is measured
    env.clock = &clock;
    env.onBuffered = [&](const std::vector<std::string>& ids) {
      kept += ids.size();
      if (kept >= static_cast<std::size_t>(kBurst)) loop.quit();
    };
    sensorForwarder fwd(std::move(box), std::move(env));
    fwd.StartFeed(q, nullptr);
    std::vector<protocol::SensorObservation> in;
    for (int i = 0; i < kBurst; ++i) in.push_back(reading(i));
    state.ResumeTiming();
    QThread* gateway = QThread::create([&] {
      for (auto& o : in) (void)q->PushWait(std::move(o), [] { return false; });
    });
    gateway->start();
    loop.exec();
    gateway->wait();
    state.PauseTiming();
    delete gateway;
    dropped += q->Dropped();
    rows = *fwd.outbox()->Count();
    fwd.Close();
    state.ResumeTiming();
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_OutboxGatewayBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: each reading written as it arrives, one statement and one commit per row.
void BM_OutboxGatewayBurstNaive(benchmark::State& state) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    auto store = std::make_unique<NaiveStore>(fileIn(dir));
    std::vector<protocol::SensorObservation> in;
    for (int i = 0; i < kBurst; ++i) in.push_back(reading(i));
    std::int64_t next = 0;
    state.ResumeTiming();
    for (auto& o : in) {
      o.ObservationID = NewULID(++next * 1000);
      Bytes json = *protocol::SerializeSensorObservation(o);
      store->Buffer({o.ObservationID, "observation", std::move(json), next}, next);
    }
    state.PauseTiming();
    store.reset();
    FakeClock clock;
    rows = *(*openSensorOutbox(fileIn(dir), clock))->Count();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_OutboxGatewayBurstNaive)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kPending = 100'000;

// Our outbox in dir, holding kPending rows and a few more, in bursts written a millisecond apart
// as a live feed writes them.
auto pendingOutbox(const QTemporaryDir& dir, FakeClock& clock) {
  auto box = std::move(*openSensorOutbox(fileIn(dir), clock));
  std::int64_t next = 0;
  for (int i = 0; i < kPending / 256 + 1; ++i) {
    (void)box->BufferAll(burst(256, next));
    clock.Advance(1ms);
  }
  return box;
}

void BM_OutboxReplay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    FakeClock clock;
    auto box = pendingOutbox(dir, clock);
    std::size_t sent = 0;
    sensorForwarderEnv env;
    env.send = [&](const std::string&, ByteView) -> Result<void> {
      ++sent;
      return {};
    };
    env.linkUp = [] { return true; };
    env.clock = &clock;
    env.sendPerSecond = 0;  // pacing off
    sensorForwarder fwd(std::move(box), std::move(env));
    state.ResumeTiming();
    fwd.Replay();
    while (fwd.replayStep(kSensorReplayPage)) {
    }
    benchmark::DoNotOptimize(sent);
    state.PauseTiming();
    if (sent < static_cast<std::size_t>(kPending)) state.SkipWithError("replay sent too few");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPending);
}
BENCHMARK(BM_OutboxReplay)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OutboxReplayNaive(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    {
      FakeClock clock;
      pendingOutbox(dir, clock);  // written by ours, closed again
    }
    NaiveStore store(fileIn(dir));
    std::size_t sent = 0;
    state.ResumeTiming();
    for (const auto& r : store.PendingReplay(0)) {
      benchmark::DoNotOptimize(r.Payload.data());
      ++sent;
      store.MarkForwarded(r.ID, 1);
    }
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations() * kPending);
}
BENCHMARK(BM_OutboxReplayNaive)->Unit(benchmark::kMillisecond)->Iterations(3);

// A day of a flapping link on a FakeClock: 2 records/s, a registration every 60-110 s (each one a
// new generation), limits 6 h and 20,000 rows. ours: prune at open and hourly, replay marking only
// unmarked rows. Baseline: the first prune an hour into each generation (never, at this rate),
// replay marking that moves forwarded_at forward. The baseline re-sends ever more rows per ACK,
// so its run is cut at simHours.
void flappingDay(benchmark::State& state, bool ours, int simHours) {
  for (auto _ : state) {
    QTemporaryDir dir;
    FakeClock clock;
    auto box = std::move(*openSensorOutbox(fileIn(dir), clock));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap(60, 110);
    std::int64_t next = 0, peak = 0, worstResent = 0, worstExcess = 0, acks = 0;
    std::vector<std::int64_t> firstSentAt;  // per second: records first sent in that second
    const int end = simHours * 3600;
    int nextAck = gap(rng), genStart = 0, lastPrune = 0;
    if (ours) (void)box->Prune(6h, 20000);
    for (int t = 0; t < end; ++t) {
      auto recs = burst(2, next);
      (void)box->BufferAll(recs);
      std::vector<std::string> ids{recs[0].ID, recs[1].ID};
      (void)box->MarkForwardedAll(ids);
      firstSentAt.push_back(2);
      if (ours ? t - lastPrune >= 3600 : t - genStart >= 3600) {
        (void)box->Prune(6h, 20000);
        lastPrune = t;
      }
      if (t == nextAck) {
        ++acks;
        genStart = t;
        if (ours) {
          (void)box->Prune(6h, 20000);  // the new generation opens the outbox
          lastPrune = t;
        }
        auto rows = box->PendingReplay(120s);
        std::vector<std::string> rids;
        for (auto& r : *rows) rids.push_back(r.ID);
        if (ours) {
          (void)box->MarkReplayedAll(rids);
        } else {
          (void)box->MarkForwardedAll(rids);
        }
        std::int64_t firstInWindow = 0;
        for (int s = std::max(0, t - 120); s <= t; ++s) firstInWindow += firstSentAt[s];
        worstResent = std::max<std::int64_t>(worstResent, static_cast<std::int64_t>(rids.size()));
        worstExcess = std::max<std::int64_t>(worstExcess,
                                             static_cast<std::int64_t>(rids.size()) - firstInWindow);
        nextAck = t + gap(rng);
      }
      if (t % 60 == 0) peak = std::max(peak, *box->Count());
      clock.Advance(1s);
    }
    state.counters["peak_rows"] = static_cast<double>(peak);
    state.counters["max_resent_per_ack"] = static_cast<double>(worstResent);
    state.counters["max_resent_beyond_window"] = static_cast<double>(worstExcess);
    state.counters["acks"] = static_cast<double>(acks);
    state.counters["hours"] = simHours;
  }
}
void BM_OutboxFlappingDay(benchmark::State& s) { flappingDay(s, true, 24); }
void BM_OutboxFlappingBaseline(benchmark::State& s) { flappingDay(s, false, 4); }
BENCHMARK(BM_OutboxFlappingDay)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_OutboxFlappingBaseline)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
