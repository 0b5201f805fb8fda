// Packet cache against a std::map keyed by (SSRC, sequence number) with the same eviction
// (1024 packets per SSRC, oldest first): warm stores of 1,200-byte packets with a lookup every
// 10th operation, alternating between a recent number and one long evicted.
// Compare items_per_second of the two.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "rtpcache/rtpcache.h"

namespace {

using quibo::Bytes;
using quibo::ByteView;

constexpr int kCap = 1024;
constexpr std::uint32_t kSSRC = 0x11223344;
constexpr std::size_t kPacketSize = 1200;

Bytes MakePacket() {
  Bytes p(kPacketSize);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  p[0] = 0x80;
  p[1] = 96;
  return p;
}

// Numbers to look up: a recent one, then one that left the ring long ago.
std::uint16_t LookupSeq(std::uint16_t next, std::uint32_t n) {
  const std::uint32_t back = (n & 1) ? 1 + n % 500 : 3000 + n % 1000;
  return static_cast<std::uint16_t>(next - back);
}

// The same rules over a std::map: newest kept copy, evicted when before the oldest kept.
class MapCache {
 public:
  void Put(std::uint32_t ssrc, std::uint16_t seq, ByteView pkt) {
    auto& order = orders[ssrc];
    if (order.size() == kCap) {
      packets.erase({ssrc, order.front()});
      order.pop_front();
    }
    packets[{ssrc, seq}] = Bytes(pkt.begin(), pkt.end());
    order.push_back(seq);
  }
  quibo::Result<Bytes> Get(std::uint32_t ssrc, std::uint16_t seq) const {
    auto it = packets.find({ssrc, seq});
    if (it != packets.end()) return it->second;
    auto o = orders.find(ssrc);
    if (o == orders.end() || o->second.empty()) return quibo::rtpcache::ErrNotFound;
    if (static_cast<std::uint16_t>(seq - o->second.front()) >= 32768) return quibo::rtpcache::ErrEvicted;
    return quibo::rtpcache::ErrNotFound;
  }

 private:
  std::map<std::pair<std::uint32_t, std::uint16_t>, Bytes> packets;
  std::map<std::uint32_t, std::deque<std::uint16_t>> orders;
};

template <typename Cache>
void Run(benchmark::State& state, Cache& cache) {
  const Bytes pkt = MakePacket();
  std::uint16_t seq = 0;
  for (int i = 0; i < 4 * kCap; ++i) cache.Put(kSSRC, seq++, pkt);  // warm: every slot used
  std::uint32_t n = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    if (++n % 10 == 0) {
      auto r = cache.Get(kSSRC, LookupSeq(seq, n / 10));
      hits += r.has_value();
      benchmark::DoNotOptimize(r);
    } else {
      cache.Put(kSSRC, seq++, pkt);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["hit_ratio"] = n >= 10 ? static_cast<double>(hits) / (n / 10) : 0;
}

void BM_CachePutGet_Buffer(benchmark::State& state) {
  auto cache = quibo::rtpcache::NewBuffer(kCap);
  Run(state, *cache);
}
BENCHMARK(BM_CachePutGet_Buffer);

void BM_CachePutGet_StdMap(benchmark::State& state) {
  MapCache cache;
  Run(state, cache);
}
BENCHMARK(BM_CachePutGet_StdMap);

}  // namespace
