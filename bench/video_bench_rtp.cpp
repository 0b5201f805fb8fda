// The video path from camera socket to ground-station socket: relay engine (RTP sink), fake relay
// server (bridging with video) and client engine, against three chained socat UDP forwarders.
//
// BM_RTPRate*: the highest rate of 1200-byte RTP packets (one stream, rising sequence numbers)
// that reaches the ground-station socket with no loss for 10 s (2 s trials doubling, bisection,
// then 10 s hold trials). Counter max_pps, and the kernel's drop counters over the run of the
// ground-station socket, the relay's sink and the server's socket (drops_gcs, drops_sink,
// drops_server). Which server each measured:
//   Bridged        - the shared fake relay server (tests/support), bridging with video;
//   StandIn        - the minimal stand-in of standin_server.h, forwarding;
//   Socat          - no server: three chained socat forwarders (the baseline of both above);
//   RelayStandIn   - the relay alone: camera -> relay -> stand-in, counted at the stand-in;
//   ClientStandIn  - the client alone: the stand-in sends the tunnel data -> client -> ground
//                    station (the relay engine runs idle beside it);
//   SocatOne       - one socat forwarder, the baseline of each engine in its own position.
// BM_RTPLatency*: packets sent one at a time, each stamped with its send time; the time until it
// reaches the ground-station socket. Counters median_us and p99_us.
// Both with the jitter buffer, FEC and NACK off.
//
// BM_FrameCompleteness/<loss in tenths of a percent>/<repair>: ffmpeg pushes the test clip to the
// sink, the fake loses that share of the packets towards the client on a fixed pattern, and a
// second ffmpeg decodes what reaches the ground-station port. repair 1: FEC (GStreamer's
// encoder in the fake, 20 %) and NACK on; 0: both off. Counter intact: decoded frames whose md5
// equals the source frame's, over the source's frames.
//
// Run by hand: ./build/bench/video_bench (socat, ffmpeg and gst-launch-1.0 must be installed).

#include <QTest>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "clilog/clilog.h"
#include "protocol/envelope.h"
#include "support/ffmpeg_peer.h"
#include "support/tools.h"
#include "support/video_session.h"

#include "bench_rate.h"
#include "bench_udp.h"
#include "standin_server.h"

namespace {

using namespace quibo;
using bench::app;
using bench::Counter;
using bench::highestRate;
using bench::RatePath;
using bench::reportLatencies;
using bench::reportRate;
using bench::SocatChain;
using bench::StandInServer;
using bench::Sock;
using testsupport::VideoSession;
using testsupport::VideoSessionOptions;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPacket = 1200;
constexpr std::uint32_t kSSRC = 0x0BE7C0DE;
constexpr int kLatencySamples = 2000;

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        SteadyClock::now().time_since_epoch())
                                        .count());
}

// One RTP packet of the bench stream: sequence number and timestamp from its index, the send
// time in the first payload bytes.
void fillPacket(Bytes& p, std::uint32_t index, std::uint64_t stamp) {
  p.assign(kPacket, 0x5A);
  p[0] = 0x80;
  p[1] = 96;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(index));
  PutU32(p.data() + 4, index * 3000);
  PutU32(p.data() + 8, kSSRC);
  PutU32(p.data() + 12, index);
  PutU32(p.data() + 16, static_cast<std::uint32_t>(stamp >> 32));
  PutU32(p.data() + 20, static_cast<std::uint32_t>(stamp));
}

bool isBenchPacket(const std::uint8_t* d, ssize_t n) {
  return n == static_cast<ssize_t>(kPacket) && d[0] == 0x80 && d[1] == 96 &&
         GetU32(d + 8) == kSSRC;
}

// The bridged path with repair and the jitter buffer off, writing to ground_port.
VideoSessionOptions plainPath(std::uint16_t ground_port) {
  VideoSessionOptions o;
  o.ground_port = ground_port;
  o.keep_datagrams = false;
  return o;
}

// Which path a rate benchmark measures.
enum class RatePathKind {
  Fake,          // relay + shared fake relay server + client
  StandIn,       // relay + minimal stand-in server + client
  Socat3,        // three chained socat forwarders
  RelayStandIn,  // camera -> relay -> stand-in, counted at the stand-in
  ClientStandIn, // stand-in -> client -> ground station, the stand-in sending tunnel data
  Socat1,        // one socat forwarder: the baseline of each engine in its own position
};

// fixedPps > 0: no search, one trial of fixedSeconds at that rate (counters sent and arrived), to
// run the path under a profiler (valgrind --tool=callgrind) at a rate it carries there.
void rateBench(benchmark::State& state, RatePathKind kind, double fixedPps = 0,
               int fixedSeconds = 5) {
  app();
  clilog::SetOutput([](std::string_view) {});
  Counter gcs(isBenchPacket);
  Sock camera;
  std::unique_ptr<StandInServer> standIn;
  std::unique_ptr<VideoSession> session;
  std::unique_ptr<SocatChain> chain;
  std::uint16_t to = 0;
  const bool engines = kind == RatePathKind::Fake || kind == RatePathKind::StandIn ||
                       kind == RatePathKind::RelayStandIn || kind == RatePathKind::ClientStandIn;
  if (engines) {
    VideoSessionOptions o = plainPath(gcs.port());
    if (kind != RatePathKind::Fake) {
      const bool count = kind == RatePathKind::RelayStandIn;
      standIn = std::make_unique<StandInServer>(
          count ? StandInServer::Mode::Count : StandInServer::Mode::Forward,
          count ? 0 : gcs.port());
      o.server_port = standIn->port();
    }
    session = std::make_unique<VideoSession>(o);
    const bool up = kind == RatePathKind::Fake
                        ? session->WaitReady()
                        : testsupport::WaitUntil([&] { return standIn->videoOpen(); }, 15000);
    if (!up) {
      state.SkipWithError("the engines' path did not come up");
      return;
    }
    to = kind == RatePathKind::ClientStandIn ? standIn->port() : session->SinkPort();
  } else {
    chain = std::make_unique<SocatChain>(gcs.port(), kind == RatePathKind::Socat1 ? 1 : 3);
    to = chain->entry();
  }
  // The stand-in's own sends stand in for the relay's: tunnel data on the relay's video tunnel.
  const bool enveloped = kind == RatePathKind::ClientStandIn;
  Bytes packet;
  auto next = [&](std::uint32_t index) -> const Bytes& {
    fillPacket(packet, index, 0);
    if (enveloped) {
      packet = protocol::EncodeEnvelope({protocol::TypeTunnelData, session->SessionID(),
                                         StandInServer::kRelayVideo & 0xFF, packet});
    }
    return packet;
  };
  std::uint32_t index = 1;
  RatePath p{camera, to, gcs, [&](std::uint64_t) -> const Bytes& { return next(index++); }, {}};
  if (kind == RatePathKind::RelayStandIn) {
    p.arrivedTotal = [&] { return standIn->received(); };
  }
  // Until one packet arrives: the whole path carries.
  const auto until = SteadyClock::now() + std::chrono::seconds(10);
  const std::uint64_t base = p.arrivedTotal ? p.arrivedTotal() : 0;
  auto arrived = [&] { return p.arrivedTotal ? p.arrivedTotal() - base : gcs.count(); };
  while (arrived() == 0 && SteadyClock::now() < until) {
    const Bytes& d = next(index++);
    camera.send(d.data(), d.size(), to);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (arrived() == 0) {
    state.SkipWithError("the path carried nothing");
    return;
  }
  if (kind == RatePathKind::Fake) {
    p.hops = [&] {
      const auto st = session->Server().State();
      const auto video = session->Server().VideoStats();
      return std::pair<std::uint64_t, std::uint64_t>(st.received_count, video.to_client);
    };
  } else if (standIn) {
    p.hops = [&] {
      return std::pair<std::uint64_t, std::uint64_t>(standIn->received(), standIn->passed());
    };
  }
  const double gcs0 = bench::udpDrops(gcs.port());
  const double sink0 = session ? bench::udpDrops(session->SinkPort()) : 0;
  const std::uint16_t serverPort =
      standIn ? standIn->port() : (session ? session->Server().Port() : 0);
  const double server0 = serverPort ? bench::udpDrops(serverPort) : 0;
  double best = 0;
  for (auto _ : state) {
    if (fixedPps > 0) {
      const std::uint64_t before = arrived();
      p.lossSent = 0;
      const bool all = bench::trial(p, fixedPps, std::chrono::seconds(fixedSeconds));
      state.counters["sent"] = all ? static_cast<double>(arrived() - before)
                                   : static_cast<double>(p.lossSent);
      state.counters["arrived"] = static_cast<double>(arrived() - before);
    } else {
      best = highestRate(p);
    }
  }
  if (fixedPps == 0) reportRate(state, p, best);
  state.counters["drops_gcs"] = bench::udpDrops(gcs.port()) - gcs0;
  if (session) state.counters["drops_sink"] = bench::udpDrops(session->SinkPort()) - sink0;
  if (serverPort) state.counters["drops_server"] = bench::udpDrops(serverPort) - server0;
  clilog::SetOutput({});
}

void BM_RTPRateBridged(benchmark::State& state) { rateBench(state, RatePathKind::Fake); }
void BM_RTPRateStandIn(benchmark::State& state) { rateBench(state, RatePathKind::StandIn); }
void BM_RTPRateSocat(benchmark::State& state) { rateBench(state, RatePathKind::Socat3); }
void BM_RTPRateRelayStandIn(benchmark::State& state) {
  rateBench(state, RatePathKind::RelayStandIn);
}
void BM_RTPRateClientStandIn(benchmark::State& state) {
  rateBench(state, RatePathKind::ClientStandIn);
}
void BM_RTPRateSocatOne(benchmark::State& state) { rateBench(state, RatePathKind::Socat1); }
// For profiling: a fixed rate (the argument, packets/s) for 5 s, no search.
void BM_RTPFixedRelayStandIn(benchmark::State& state) {
  rateBench(state, RatePathKind::RelayStandIn, static_cast<double>(state.range(0)));
}
void BM_RTPFixedClientStandIn(benchmark::State& state) {
  rateBench(state, RatePathKind::ClientStandIn, static_cast<double>(state.range(0)));
}
BENCHMARK(BM_RTPRateBridged)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateRelayStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateClientStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPRateSocatOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPFixedRelayStandIn)->Arg(4000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RTPFixedClientStandIn)->Arg(4000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Sends kLatencySamples packets one at a time and times each one's arrival.
std::vector<double> oneWay(const Sock& camera, std::uint16_t to, const Sock& gcs,
                           std::uint32_t& index) {
  std::vector<double> us;
  Bytes p;
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < kLatencySamples; ++i) {
    const std::uint32_t mine = index++;
    fillPacket(p, mine, nowNs());
    if (!camera.send(p.data(), p.size(), to)) continue;
    for (;;) {
      const ssize_t n = gcs.recv(buf.data(), buf.size(), 1000);
      if (n < 0) break;  // lost: not counted
      if (isBenchPacket(buf.data(), n) && GetU32(buf.data() + 12) == mine) {
        const std::uint64_t sent =
            (static_cast<std::uint64_t>(GetU32(buf.data() + 16)) << 32) | GetU32(buf.data() + 20);
        us.push_back(static_cast<double>(nowNs() - sent) / 1000.0);
        break;
      }
    }
    // Leave the path idle a moment, as between video packets, so the trips do not queue.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return us;
}

void latencyBench(benchmark::State& state, bool bridged) {
  app();
  clilog::SetOutput([](std::string_view) {});
  Sock gcs;
  Sock camera;
  std::unique_ptr<VideoSession> session;
  std::unique_ptr<SocatChain> chain;
  std::uint16_t to = 0;
  if (bridged) {
    session = std::make_unique<VideoSession>(plainPath(gcs.port));
    if (!session->WaitReady()) {
      state.SkipWithError("bridged path did not come up");
      return;
    }
    to = session->SinkPort();
  } else {
    chain = std::make_unique<SocatChain>(gcs.port);
    to = chain->entry();
  }
  std::uint32_t index = 1;
  std::vector<double> us;
  // Warm-up: the first trips open the tunnels' lazy state on both engines.
  (void)oneWay(camera, to, gcs, index);
  for (auto _ : state) {
    auto run = oneWay(camera, to, gcs, index);
    us.insert(us.end(), run.begin(), run.end());
  }
  reportLatencies(state, us);
  clilog::SetOutput({});
}

void BM_RTPLatencyBridged(benchmark::State& state) { latencyBench(state, true); }
void BM_RTPLatencySocat(benchmark::State& state) { latencyBench(state, false); }
BENCHMARK(BM_RTPLatencyBridged)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RTPLatencySocat)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameCompleteness(benchmark::State& state) {
  app();
  clilog::SetOutput([](std::string_view) {});
  QString err;
  // Larger than the tests' clip: more packets per frame make the measure finer.
  testsupport::ClipSpec spec;
  spec.width = 640;
  spec.height = 480;
  spec.seconds = 10;
  const QString clip = testsupport::TestClipPath(spec, &err);
  const auto source = clip.isEmpty() ? std::vector<std::string>{}
                                     : testsupport::SourceFrameMD5s(clip, &err);
  if (source.empty()) {
    state.SkipWithError(("no test clip: " + err.toStdString()).c_str());
    return;
  }
  const bool repair = state.range(1) != 0;
  testsupport::FrameCompleteness frames;
  for (auto _ : state) {
    VideoSessionOptions o;
    o.ground_port = testsupport::FreeUDPPortPair();
    o.loss_percent = static_cast<double>(state.range(0)) / 10.0;
    o.fec = repair;
    o.nack = repair;
    o.keep_datagrams = false;
    VideoSession session(o);
    if (!session.WaitReady()) {
      state.SkipWithError("the video path did not come up");
      return;
    }
    testsupport::FFmpegRTPDecoder decoder;
    testsupport::FFmpegRTPSender sender;
    testsupport::RTPSendOptions send;
    send.clip = clip;
    send.port = session.SinkPort();
    if (!decoder.Start(testsupport::ClipSdp(clip, 96, &err), session.GroundPort(), &err) ||
        !sender.Start(send, &err) || !sender.WaitForFinished(60000)) {
      state.SkipWithError(("ffmpeg: " + err.toStdString()).c_str());
      return;
    }
    QTest::qWait(1000);
    frames = testsupport::CompareFrames(source, decoder.Stop());
    const auto video = session.Server().VideoStats();
    state.counters["dropped"] = static_cast<double>(video.dropped);
    state.counters["nck_seqs"] = static_cast<double>(video.nck_seqs_to_relay);
    state.counters["retransmits"] = static_cast<double>(video.retransmits_to_client);
    state.counters["fec_to_client"] = static_cast<double>(video.fec_to_client);
  }
  state.counters["intact"] = frames.ratio();
  state.counters["decoded"] = static_cast<double>(frames.decoded_frames);
  state.counters["source"] = static_cast<double>(frames.source_frames);
  clilog::SetOutput({});
}
BENCHMARK(BM_FrameCompleteness)
    ->Args({20, 1})
    ->Args({20, 0})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
