// The relay's recorder and detection grabber with the real ffmpeg.
//
// BM_RecordingStartLatency: from the start message leaving the fake relay server to the MP4's
// first fragment ("moof") on disk, the relay's recorder against the bench launching the same
// ffmpeg command itself on the same RTP (replayed at the clip's own pace, a keyframe every
// 0.4 s). Median of 20 starts. Counter: median_ms.
//
// BM_EngineCPU: CPU time of the relay's engine thread (getrusage(RUSAGE_THREAD), sampled on that
// thread by the status callback) over 10 s of 2,000 RTP packets/s of about 1,200 bytes through
// the sink, with recording and detection off, recording on, and both on. Counter: cpu_ms.
//
// Run by hand: ./build/bench/recording_bench (ffmpeg must be installed). Linux only.

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scope.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/recorder.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/ffmpeg_peer.h"
#include "support/media_probe.h"
#include "support/tools.h"

#include "bench_udp.h"

namespace {

using namespace quibo;
using bench::app;
using bench::Sock;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kSession = 0x5EC0BE0C;
const std::string kKey = "bench-key";

// The packets of an H.264 clip streamed once as RTP, each at most pktSize bytes, with the
// microseconds since the first.
struct Capture {
  std::vector<Bytes> packets;
  std::vector<long long> at_us;
};

Capture capture(const QString& clip, int pktSize) {
  Capture c;
  Sock rx;
  testsupport::FFmpegRTPSender sender;
  testsupport::RTPSendOptions o;
  o.clip = clip;
  o.port = rx.port;
  o.rtcp_port = bench::freePort();
  o.pkt_size = pktSize;
  if (!sender.Start(o)) return c;
  std::vector<std::uint8_t> buf(65536);
  const auto t0 = SteadyClock::now();
  SteadyClock::time_point first{};
  while (SteadyClock::now() - t0 < std::chrono::seconds(60)) {
    const ssize_t n = rx.recv(buf.data(), buf.size(), 1500);
    if (n < 0) {
      if (!sender.Running()) break;
      continue;
    }
    const auto now = SteadyClock::now();
    if (c.packets.empty()) first = now;
    c.packets.emplace_back(buf.begin(), buf.begin() + n);
    c.at_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - first).count());
  }
  return c;
}

// Sends the capture in a loop from a thread of its own, renumbered so the stream runs on; pps 0
// keeps the clip's own pace.
class Replayer {
 public:
  Replayer(const Capture& c, std::uint16_t port, int pps) : c_(c), port_(port), pps_(pps) {
    thread_ = std::thread([this] { run(); });
  }
  ~Replayer() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t Sent() const { return sent_; }

 private:
  void run() {
    Sock tx;
    std::uint16_t seq = 1;
    std::uint32_t tsBase = 0;
    const long long loopUs = c_.at_us.back() + 40000;
    const auto start = SteadyClock::now();
    std::uint64_t n = 0;
    for (int loop = 0; !stop_; ++loop) {
      for (std::size_t i = 0; i < c_.packets.size() && !stop_; ++i, ++n) {
        const long long dueUs = pps_ > 0 ? static_cast<long long>(n) * 1000000 / pps_
                                         : loop * loopUs + c_.at_us[i];
        std::this_thread::sleep_until(start + std::chrono::microseconds(dueUs));
        Bytes p = c_.packets[i];
        if (p.size() < 12) continue;
        PutU16(p.data() + 2, seq++);
        PutU32(p.data() + 4, GetU32(p.data() + 4) + tsBase);
        tx.send(p.data(), p.size(), port_);
        ++sent_;
      }
      tsBase += static_cast<std::uint32_t>(loopUs * 90 / 1000);
    }
  }

  const Capture& c_;
  std::uint16_t port_;
  int pps_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// The relay engine with its sink against the fake server, which opens every RTP tunnel asked for.
class Relay {
 public:
  Relay(testsupport::FakeRelayServer& server, const QString& recDir, const std::string& ingest = {}) {
    server.SetSessionKey(kSession, kKey);
    server.AutoAck();
    server.AnswerKeepalives();
    server.KeepDatagrams(false);
    server.SetReplyRule(testsupport::OpenEveryRTPTunnel(kSession));
    sink = bench::freePort();
    cfg_.RelayAddr = "127.0.0.1:" + std::to_string(server.Port());
    cfg_.SessionID = kSession;
    cfg_.APIKey = kKey;
    cfg_.RTPSinkPort = sink;
    cfg_.RTPCodec = "h264";
    cfg_.RecordingDir = recDir.toStdString();
    cfg_.DetectIngestURL = ingest;
    cfg_.media.recordingPort = testsupport::FreeUDPPortPair();
    cfg_.media.detectionPort = testsupport::FreeUDPPortPair();
    cfg_.OnStatus = [this](proxyrun::ProxyStatus st) {
      rusage ru{};
      getrusage(RUSAGE_THREAD, &ru);
      const long long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                           ru.ru_stime.tv_usec;
      std::lock_guard lock(mu_);
      samples_.push_back({SteadyClock::now(), us, st.RTP.ToServer, st.Recording.Active});
    };
    thread_.reset(QThread::create([this] { (void)proxyrun::Start(scope_, cfg_); }));
    thread_->start();
  }
  ~Relay() {
    scope_->Cancel();
    thread_->wait();
  }
  // Engine-thread CPU (ms) between the first samples at or after from and from + span, scaled to
  // exactly span; *pps: RTP packets the relay took in per second meanwhile; *rec: recording
  // throughout.
  double cpuMs(SteadyClock::time_point from, std::chrono::seconds span, double* pps, bool* rec) {
    const auto until = from + span;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!samples_.empty() && samples_.back().t >= until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(mu_);
    const Sample* a = nullptr;
    const Sample* b = nullptr;
    for (const Sample& s : samples_) {
      if (!a && s.t >= from) a = &s;
      if (!b && s.t >= until) b = &s;
    }
    const double spanS = std::chrono::duration<double>(b->t - a->t).count();
    *pps = static_cast<double>(b->packets - a->packets) / spanS;
    *rec = a->recording && b->recording;
    return (b->cpu_us - a->cpu_us) / 1000.0 * (span.count() / spanS);  // scaled to exactly span
  }

  quint16 sink = 0;

 private:
  struct Sample {
    SteadyClock::time_point t;
    long long cpu_us;
    std::uint64_t packets;
    bool recording;
  };
  proxyrun::Config cfg_;
  ScopePtr scope_ = Scope::NewRoot();
  std::unique_ptr<QThread> thread_;
  std::mutex mu_;
  std::vector<Sample> samples_;
};

bool waitFor(const std::function<bool()>& pred, int ms) {
  const auto until = SteadyClock::now() + std::chrono::milliseconds(ms);
  while (SteadyClock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// True once the file holds its first fragment.
bool hasFragment(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) && f.readAll().contains("moof");
}

std::vector<Bytes> recordingStatuses(const testsupport::FakeRelayServer& server, std::size_t* count) {
  std::vector<Bytes> out;
  for (const auto& d : server.Datagrams()) {
    if (d.header.valid && d.header.type == 35) out.push_back(d.header.payload);
  }
  *count = out.size();
  return out;
}


// A busy 720p clip (about 15 Mbit/s): nearly every RTP packet is a full 1,200 bytes.
QString busyClip() {
  const QString path = QDir(QDir::tempPath()).filePath("quibo-bench-busy-720p.ts");
  if (QFile::exists(path)) return path;
  const QString tmp = path + QString(".%1").arg(QCoreApplication::applicationPid());
  const auto r = testsupport::RunTool(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", "8",
                 "-c:v", "libx264", "-preset", "ultrafast", "-qp", "4", "-g", "10", "-bf", "0",
                 "-pix_fmt", "yuv420p", "-f", "mpegts", tmp});
  if (r.exit_code != 0 || !QFile::rename(tmp, path)) return {};
  return path;
}

void BM_RecordingStartLatency(benchmark::State& state) {
  app();
  const bool relay = state.range(0) == 1;
  const QString clip = testsupport::KeyframeClip(12);  // 25 fps: a keyframe every 0.4 s
  if (clip.isEmpty()) return state.SkipWithError("no clip (ffmpeg missing?)");
  const Capture cap = capture(clip, 0);
  if (cap.packets.size() < 100) return state.SkipWithError("capture failed");
  QTemporaryDir dir;
  std::vector<double> ms;
  for (auto _ : state) {
    if (relay) {
      testsupport::FakeRelayServer server;
      server.KeepDatagrams(true);
      Relay r(server, dir.path());
      server.KeepDatagrams(true);
      waitFor([&] { return server.Registered(1); }, 10000);
      Replayer play(cap, r.sink, 0);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int i = 0; i < 20; ++i) {
        std::size_t n = 0;
        recordingStatuses(server, &n);
        const auto t0 = SteadyClock::now();
        server.SendControl(1, 34, {1});
        std::size_t m = 0;
        if (!waitFor([&] { recordingStatuses(server, &m); return m > n; }, 10000)) break;
        const Bytes st = recordingStatuses(server, &m).back();
        const QString file = QString::fromUtf8(reinterpret_cast<const char*>(st.data() + 2), st[1]);
        if (!waitFor([&] { return hasFragment(file); }, 10000)) break;
        ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        server.SendControl(1, 34, {0});
        waitFor([&] { recordingStatuses(server, &m); return m > n + 1; }, 10000);
      }
    } else {
      const std::uint16_t port = testsupport::FreeUDPPortPair();
      Replayer play(cap, port, 0);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int i = 0; i < 20; ++i) {
        auto sdp = proxyrun::writeTempSDP("bench", proxyrun::loopbackSDP("Recording", port, 96, "H264"));
        const QString file = dir.filePath(QString("base-%1.mp4").arg(i));
        const auto t0 = SteadyClock::now();
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start("ffmpeg", proxyrun::recordingFFmpegArgs(*sdp, file));
        const bool ok = waitFor([&] { return hasFragment(file); }, 10000);
        if (ok) ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        p.write("q");
        p.closeWriteChannel();
        if (!p.waitForFinished(5000)) p.kill();
        p.waitForFinished(2000);
        QFile::remove(*sdp);
        if (!ok) break;
      }
    }
  }
  if (ms.size() < 20) return state.SkipWithError("a start did not produce a fragment");
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["starts"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_RecordingStartLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineCPU(benchmark::State& state) {
  app();
  const int mode = static_cast<int>(state.range(0));  // 0 off, 1 recording, 2 recording + detection
  const QString clip = busyClip();
  if (clip.isEmpty()) return state.SkipWithError("no clip (ffmpeg missing?)");
  const Capture cap = capture(clip, 1200);
  if (cap.packets.size() < 500) {
    return state.SkipWithError(("capture failed: " + std::to_string(cap.packets.size()) + " packets").c_str());
  }
  QTemporaryDir dir;
  double cpu = 0;
  for (auto _ : state) {
    testsupport::FakeRelayServer server;
    Relay r(server, dir.path());
    waitFor([&] { return server.Registered(1); }, 10000);
    Replayer play(cap, r.sink, 2000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (mode >= 1) server.SendControl(1, 34, {1});
    if (mode >= 2) server.SendControl(1, 53, Bytes{0, 0, 1, 0xF4, 0x02, 0x80, 75});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double pps = 0;
    bool rec = false;
    cpu = r.cpuMs(SteadyClock::now(), std::chrono::seconds(10), &pps, &rec);
    state.counters["relayed_pps"] = pps;
    state.counters["recording"] = rec ? 1 : 0;
    state.counters["sent_pps"] = static_cast<double>(play.Sent()) / 13.0;
    if (mode >= 1) server.SendControl(1, 34, {0});
    if (mode >= 2) server.SendControl(1, 54, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  state.counters["cpu_ms"] = cpu;
  double sum = 0;
  for (const Bytes& p : cap.packets) sum += static_cast<double>(p.size());
  state.counters["mean_pkt_bytes"] = sum / static_cast<double>(cap.packets.size());
}
BENCHMARK(BM_EngineCPU)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
