// Jitter buffer: one Enqueue + TryRelease pair of a 1200-byte packet against a plain FIFO of
// owned vectors with release times, both with the same clock and a standing fill of packets
// (the argument). Both copy the packet in and out: the writer copies into its own buffer.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "rtpbuffer/jitter_buffer.h"

namespace {

using namespace std::chrono_literals;

// A clock that stands still, so both sides pay the same virtual call and no system call.
class StillClock final : public quibo::Clock {
 public:
  Steady Now() const override { return now; }
  std::int64_t WallNanos() const override { return 0; }
  Steady now{std::chrono::seconds(1000)};
};

constexpr std::size_t kPacket = 1200;

quibo::Bytes packet() {
  quibo::Bytes p(kPacket);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

void BM_JitterBuffer(benchmark::State& state) {
  StillClock clock;
  auto jb = quibo::rtpbuffer::New(0ms, clock);
  const quibo::Bytes p = packet();
  std::array<std::uint8_t, quibo::rtpbuffer::MaxPacketSize> out{};
  for (std::int64_t i = 0; i < state.range(0); ++i) jb.Enqueue(p);
  for (auto _ : state) {
    jb.Enqueue(p);
    auto r = jb.TryRelease(out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JitterBuffer)->Arg(0)->Arg(100)->Arg(500);

// The straightforward FIFO: a deque of owned copies, each with its release time.
struct fifoEntry {
  std::vector<std::uint8_t> data;
  quibo::Clock::Steady releaseAt;
};

void BM_DequeFIFO(benchmark::State& state) {
  StillClock clock;
  const auto delay = std::chrono::nanoseconds(0);
  std::deque<fifoEntry> fifo;
  const quibo::Bytes p = packet();
  std::array<std::uint8_t, quibo::rtpbuffer::MaxPacketSize> out{};
  for (std::int64_t i = 0; i < state.range(0); ++i) fifo.push_back({p, clock.Now() + delay});
  for (auto _ : state) {
    if (fifo.size() == quibo::rtpbuffer::DefaultCapacity) fifo.pop_front();
    fifo.push_back({std::vector<std::uint8_t>(p.begin(), p.end()), clock.Now() + delay});
    std::size_t n = 0;
    if (!fifo.empty() && !(clock.Now() < fifo.front().releaseAt)) {
      n = fifo.front().data.size();
      std::memcpy(out.data(), fifo.front().data.data(), n);
      fifo.pop_front();
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequeFIFO)->Arg(0)->Arg(100)->Arg(500);

// What both sides cannot avoid: the copy in and the copy out.
void BM_TwoCopiesOnly(benchmark::State& state) {
  const quibo::Bytes p = packet();
  std::vector<std::uint8_t> slot(quibo::rtpbuffer::MaxPacketSize);
  std::array<std::uint8_t, quibo::rtpbuffer::MaxPacketSize> out{};
  for (auto _ : state) {
    std::memcpy(slot.data(), p.data(), p.size());
    benchmark::ClobberMemory();
    std::memcpy(out.data(), slot.data(), p.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoCopiesOnly);

}  // namespace
