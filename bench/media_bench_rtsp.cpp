// RewriteClientPort over a camera chunk of interleaved RTP without any client port (the common
// case: every chunk from the camera passes it once per port mapping), against lower-casing a
// copy of the chunk and searching it with std::string::find.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "rtsp/rewrite.h"

namespace {

// 32 KiB of RTSP-interleaved RTP packets ($, channel, length, RTP header, payload).
quibo::Bytes InterleavedChunk() {
  quibo::Bytes b;
  std::uint32_t x = 0x12345678;
  std::uint16_t seq = 1;
  while (b.size() < 32 * 1024) {
    const std::uint16_t len = 1200;
    b.push_back('$');
    b.push_back(0);
    quibo::AppendU16(b, len);
    b.push_back(0x80);
    b.push_back(96);
    quibo::AppendU16(b, seq++);
    quibo::AppendU32(b, seq * 3000u);
    quibo::AppendU32(b, 0x11223344);
    for (int i = 12; i < len; ++i) {
      x = x * 1664525u + 1013904223u;
      b.push_back(static_cast<std::uint8_t>(x >> 24));
    }
  }
  b.resize(32 * 1024);
  return b;
}

void BM_RewriteClientPort(benchmark::State& state) {
  const quibo::Bytes chunk = InterleavedChunk();
  for (auto _ : state) {
    auto r = quibo::rtsp::RewriteClientPort(chunk, 5000, 11500);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_RewriteClientPort);

void BM_LowerCopyFind(benchmark::State& state) {
  const quibo::Bytes chunk = InterleavedChunk();
  for (auto _ : state) {
    std::string lower(chunk.begin(), chunk.end());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool found = lower.find("client_port=") != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_LowerCopyFind);

// The same with a branch-free ASCII fold that the compiler can vectorise.
void BM_AsciiLowerCopyFind(benchmark::State& state) {
  const quibo::Bytes chunk = InterleavedChunk();
  for (auto _ : state) {
    std::string lower(chunk.begin(), chunk.end());
    for (char& c : lower) c = static_cast<char>(c | ((c >= 'A' && c <= 'Z') ? 0x20 : 0));
    bool found = lower.find("client_port=") != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_AsciiLowerCopyFind);

}  // namespace
