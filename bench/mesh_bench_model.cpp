// The node model with 500 nodes and a full 600-entry log: Snapshot (ns per call) and Ingest,
// against a direct transcription (a std::map of nodes, a key list, a std::deque log of copied
// entries) fed the same frames.

#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <mutex>

#include "sensormesh/model.h"
#include "sensormesh/telemetry.h"
#include "support/mesh_frames.h"

namespace {

using namespace quibo;
using namespace quibo::sensormesh;
namespace mf = quibo::testsupport::meshframes;

// Times Snapshot and Ingest of the real model and of MapModel on the same frames. frames() builds
// 2000 decoded frames once, four for each node, and fill() feeds them all in before timing starts.
// Both models are then at their steady size, with every node known and the log full. The snapshot
// benchmarks check these sizes on each pass, so a model that loses nodes or entries is reported
// instead of looking fast.
constexpr int kNodes = 500;
// Has to stay below the 2000 frames that fill() feeds, or the log would not be full when timing
// starts.
constexpr int kLog = 600;

// ADVERTs and TELEMETRY pushes of 500 nodes, as the link delivers them.
const std::vector<Frame>& frames() {
  static const std::vector<Frame> f = [] {
    std::vector<Frame> out;
    for (int i = 0; i < 4 * kNodes; ++i) {
      // Two key bytes tell the nodes apart: node 300 gives 1 and 44.
      const auto k = mf::KeyOf(static_cast<std::uint8_t>(i % kNodes / 256), static_cast<std::uint8_t>(i % kNodes), 7);
      // kNodes is even, so a node's number keeps its parity in each round: even nodes get only
      // adverts, odd ones only telemetry.
      const Bytes p = i % 2 == 0 ? mf::Advert(k)
                                 : mf::Telemetry(k, mf::Cat({mf::LppTemp(i % 30), mf::LppVolt(400), mf::LppGPSHP(54, 10),
                                                            mf::LppFix(true, 2)}));
      out.push_back(DecodeFrame(p, i + 1));
    }
    return out;
  }();
  return f;
}

// The straightforward transcription of the same model.
class MapModel {
 public:
  // Logs the frame before looking at it, so frames of other types and telemetry that does not
  // decode still take a log entry but touch no node.
  void Ingest(const Frame& f) {
    std::lock_guard lock(mu_);
    log_.push_back(LogEntry{f.At, pktName(f.Type), f.Summary, hexShort(f.Payload, 24)});
    while (log_.size() > kLog) log_.pop_front();
    const Bytes& p = f.Payload;
    if (f.Type == pktAdvertisement && p.size() >= 4) {
      Node& n = node(prefixHex(&p[1]));
      n.LastSeen = f.At;
      ++n.Frames;
    } else if (f.Type == pktTelemetryResp && p.size() >= 8) {
      auto t = decodeSensorTelemetry(ByteView(p).subspan(8));
      if (!t) return;
      Node& n = node(prefixHex(&p[2]));
      n.Temp = t->Temp;
      n.HasTelem = true;
      // Without a valid fix the node keeps its earlier position.
      if (t->HasGPS && t->HasStatus && t->FixValid) {
        n.Lat = t->Lat;
        n.Lon = t->Lon;
        n.HasPos = true;
      }
      if (t->HasVolt) {
        // Adding 0.5 rounds to the nearest millivolt: 3.6999 V gives 3700.4, stored as 3700.
        n.BatteryMV = static_cast<std::uint16_t>(t->Volt * 1000 + 0.5);
        n.HasBatt = true;
      }
      n.LastSeen = f.At;
      ++n.Frames;
    }
  }
  // Copies everything under the lock, nodes in the order they were first seen.
  std::pair<std::vector<Node>, std::vector<LogEntry>> Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<Node> nodes;
    for (const auto& k : order_) nodes.push_back(nodes_.at(k));
    return {std::move(nodes), std::vector<LogEntry>(log_.begin(), log_.end())};
  }

 private:
  // The caller must hold mu_. A new key goes into order_ and nodes_ together, which the at() in
  // Snapshot relies on.
  Node& node(const std::string& k) {
    auto it = nodes_.find(k);
    if (it != nodes_.end()) return it->second;
    order_.push_back(k);
    Node& n = nodes_[k];
    n.Pub = k;
    return n;
  }
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;
  std::deque<LogEntry> log_;
};

template <typename M>
void fill(M& m) {
  for (const auto& f : frames()) m.Ingest(f);
}

void BM_ModelSnapshot(benchmark::State& state) {
  Model m(kLog);
  fill(m);
  for (auto _ : state) {
    auto s = m.Snapshot();
    if (s.Nodes.size() != kNodes || s.Log.size() != kLog) {
      state.SkipWithError("unexpected model size");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ModelSnapshot);

void BM_MapModelSnapshot(benchmark::State& state) {
  MapModel m;
  fill(m);
  for (auto _ : state) {
    auto s = m.Snapshot();
    if (s.first.size() != kNodes || s.second.size() != kLog) {
      state.SkipWithError("unexpected model size");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MapModelSnapshot);

void BM_ModelIngest(benchmark::State& state) {
  Model m(kLog);
  fill(m);
  std::size_t i = 0;
  // Starts over after the last frame. The nodes exist and the log is full, so each call also drops
  // the oldest entry.
  for (auto _ : state) m.Ingest(frames()[i++ % frames().size()]);
}
BENCHMARK(BM_ModelIngest);

void BM_MapModelIngest(benchmark::State& state) {
  MapModel m;
  fill(m);
  std::size_t i = 0;
  for (auto _ : state) m.Ingest(frames()[i++ % frames().size()]);
}
BENCHMARK(BM_MapModelIngest);

}  // namespace
