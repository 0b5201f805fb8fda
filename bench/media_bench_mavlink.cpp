// Parse of a mixed MAVLink 1/2 capture (the frames node-mavlink wrote for the tests) against
// node-mavlink's splitter and parser on the same bytes. The node side runs once, started from
// here (tests/peers/mavlink_bench.mjs); its rate and our multiple of it are reported as the
// counters node_frames_per_s and x_node.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mavlink/crc.h"
#include "mavlink/frame.h"

namespace {

using quibo::Bytes;
using quibo::ByteView;

const char* const kFixtures = QUIBO_SOURCE_DIR "/tests/fixtures/mavlink/frames.txt";
constexpr int kNodeIterations = 2000;  // copies of the capture fed to node-mavlink

std::vector<Bytes> LoadFrames() {
  std::vector<Bytes> frames;
  std::ifstream in(kFixtures);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string hex = line.substr(line.rfind(' ') + 1);
    const QByteArray raw = QByteArray::fromHex(QByteArray::fromStdString(hex));
    frames.emplace_back(raw.begin(), raw.end());
  }
  return frames;
}

const std::vector<Bytes>& Frames() {
  static const std::vector<Bytes> frames = LoadFrames();
  return frames;
}

// Frames per second of node-mavlink, 0 when node or the package is missing.
double NodeRate() {
  static const double rate = [] {
    QProcess p;
    p.start("node", {QStringLiteral(QUIBO_SOURCE_DIR "/tests/peers/mavlink_bench.mjs"),
                     QString::fromLatin1(kFixtures), QString::number(kNodeIterations)});
    if (!p.waitForStarted(10000) || !p.waitForFinished(300000) || p.exitCode() != 0) {
      std::fprintf(stderr, "node-mavlink bench did not run: %s\n",
                   p.readAllStandardError().constData());
      return 0.0;
    }
    const QByteArray out = p.readAllStandardOutput().trimmed();
    std::fprintf(stderr, "node-mavlink splitter+parser: %s\n", out.constData());
    return QJsonDocument::fromJson(out).object()["framesPerSec"].toDouble();
  }();
  return rate;
}

template <bool kVerify>
void Run(benchmark::State& state) {
  const auto& frames = Frames();
  if (frames.empty()) {
    state.SkipWithError("no fixture frames (tests/fixtures/mavlink/frames.txt)");
    return;
  }
  const double node = NodeRate();
  std::int64_t parsed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Bytes& f : frames) {
      auto m = quibo::mavlink::Parse(f);
      if constexpr (kVerify) {
        // Like the splitter: the checksum of a known message must match.
        const std::size_t end = (m->Version == 1 ? 6 : 10) + m->Len;
        const std::uint16_t want = static_cast<std::uint16_t>(f[end] | (f[end + 1] << 8));
        const bool ok = quibo::mavlink::crc16(ByteView(f).subspan(1, end - 1),
                                              quibo::mavlink::CRCExtra(m->MsgID).value_or(0)) == want;
        benchmark::DoNotOptimize(ok);
      }
      benchmark::DoNotOptimize(m);
      ++parsed;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetItemsProcessed(parsed);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(parsed),
                                                      benchmark::Counter::kIsRate);
  if (node > 0 && seconds > 0) {
    state.counters["node_frames_per_s"] = node;
    state.counters["x_node"] = static_cast<double>(parsed) / seconds / node;
  }
}

void BM_MavlinkParse(benchmark::State& state) { Run<false>(state); }
void BM_MavlinkParseAndVerifyChecksum(benchmark::State& state) { Run<true>(state); }

}  // namespace

BENCHMARK(BM_MavlinkParse);
BENCHMARK(BM_MavlinkParseAndVerifyChecksum);
