// ULPFEC repair of the committed GStreamer stream (tests/fixtures/fec/p25.rtps) with one fixed loss
// pattern: every 4th media packet, counting from the first, is dropped; the rest is fed in file
// order to a fresh fec::Decoder. Reports packets recovered per pass and time per packet fed
// (source and FEC). bench/fec_gst_bench.py runs the same file with the same losses through
// GStreamer's rtpstorage ! rtpulpfecdec, fed from memory and timed against the same pipeline with
// identity in the decoder's place, for comparison.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "fec/fec.h"

namespace {

using quibo::Bytes;
using quibo::GetU16;
using quibo::GetU32;

constexpr std::size_t kDropEvery = 4;

// The fixture's packets, without the RFC 4571 length prefixes.
std::vector<Bytes> LoadStream(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos + 2 <= data.size();) {
    const std::size_t n = GetU16(data.data() + pos);
    if (data.size() - pos - 2 < n) break;
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + 2 + n));
    pos += 2 + n;
  }
  return out;
}

bool IsFEC(const Bytes& p) { return (p[1] & 0x7F) == quibo::fec::DefaultPayloadType; }

std::vector<Bytes> Lossy(const std::vector<Bytes>& packets) {
  std::vector<Bytes> kept;
  std::size_t media = 0;
  for (const Bytes& p : packets) {
    if (!IsFEC(p) && media++ % kDropEvery == 0) continue;
    kept.push_back(p);
  }
  return kept;
}

void BM_FECDecoderFixture(benchmark::State& state) {
  const std::vector<Bytes> packets = Lossy(LoadStream(QUIBO_SOURCE_DIR "/tests/fixtures/fec/p25.rtps"));
  if (packets.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  const std::uint32_t ssrc = GetU32(packets.front().data() + 8);
  std::uint64_t recovered = 0;
  for (auto _ : state) {
    quibo::fec::Decoder d = quibo::fec::NewDecoder(ssrc, 64);
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& p : packets) {
      if (IsFEC(p)) {
        auto r = d.OnFEC(p);
        benchmark::DoNotOptimize(r);
      } else {
        d.OnSource(GetU16(p.data() + 2), p);
      }
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    recovered = d.Stats().RecoveredOK;
  }
  state.counters["recovered"] = static_cast<double>(recovered);
  state.counters["packets_fed"] = static_cast<double>(packets.size());
  state.counters["s_per_packet"] = benchmark::Counter(
      static_cast<double>(packets.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FECDecoderFixture)->UseManualTime();

}  // namespace
