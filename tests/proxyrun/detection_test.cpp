// Detection frames: the pure steps (filter, quality, backoff, stall window, JPEG cutting, health
// reasons), then the grab against a stand-in ffmpeg and the fake cloud API as ingest.

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>

#include "detectionframe/detectionframe.h"
#include "media_test_util.h"
#include "proxyrun/detection_grab.h"
#include "support/decimal_comma.h"
#include "support/fake_cloud_api.h"

namespace quibo::proxyrun {
namespace {

using namespace std::chrono_literals;
using testing::DetStatusMsg;
using testing::MediaTest;

// Each int is cut to its low eight bits, so marker bytes and characters can be mixed in one list.
Bytes bytesOf(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// The rate is 1000 divided by the cadence in milliseconds, printed with four decimals, so 3000
// gives 0.3333. A cadence of 0 falls back to 2 frames per second and an edge of 0 to 1280. The
// min() with the input width keeps small pictures from being enlarged, and its quotes keep the
// comma from ending the filter.
TEST(DetectionArgs, FilterAndQualityTables) {
  struct VF {
    std::uint32_t cadence;
    std::uint16_t edge;
    const char* want;
  };
  for (const VF& c : std::vector<VF>{{0, 0, "fps=2.0000,scale='min(1280,iw)':-2"},
                                     {1000, 640, "fps=1.0000,scale='min(640,iw)':-2"},
                                     {3000, 160, "fps=0.3333,scale='min(160,iw)':-2"},
                                     {10000, 1280, "fps=0.1000,scale='min(1280,iw)':-2"},
                                     {1, 1, "fps=1000.0000,scale='min(1,iw)':-2"}}) {
    EXPECT_EQ(detectionVF(c.cadence, c.edge), c.want) << c.cadence;
  }
  // Quality runs opposite to ffmpeg's scale, where a lower number is a better picture. The rows
  // from 1 to 100 fit 31 - 0.29 * q cut to a whole number: 50 gives 16.5 and so 16. Zero counts as
  // 75, and values above 100 count as 100.
  struct QV {
    int q;
    const char* want;
  };
  for (const QV& c : std::vector<QV>{{0, "9"}, {75, "9"}, {100, "2"}, {50, "16"}, {1, "30"},
                                     {101, "2"}, {255, "2"}, {99, "2"}, {2, "30"}}) {
    EXPECT_EQ(jpegQualityToQV(static_cast<std::uint8_t>(c.q)), c.want) << c.q;
  }
  // Default parameters give the whole argument list. The order matters: options for the input must
  // stand before -i, those for the output after it. ArmPayloadsAndTheArmedLine reads positions 9,
  // 11 and 13 of the same 19 arguments, so a new argument here shifts that test too.
  const QStringList a = detectionFFmpegArgs("/tmp/x.sdp", {});
  EXPECT_EQ(a, (QStringList{"-protocol_whitelist", "file,udp,rtp", "-probesize", "50M",
                            "-analyzeduration", "10M", "-localaddr", "127.0.0.1", "-i",
                            "/tmp/x.sdp", "-vf", "fps=2.0000,scale='min(1280,iw)':-2", "-q:v", "9",
                            "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"}));
}

// Qt sets the C library's locale from the environment; ffmpeg refuses "fps=0,2000".
TEST(DetectionArgs, FilterKeepsItsDecimalPointUnderADecimalCommaLocale) {
  QUIBO_DECIMAL_COMMA_LOCALE(locale);
  EXPECT_EQ(detectionVF(5000, 640), "fps=0.2000,scale='min(640,iw)':-2");
  EXPECT_EQ(detectionVF(3000, 160), "fps=0.3333,scale='min(160,iw)':-2");
  // Only the cadence is set, so the edge comes out as the default 1280, and 1000 / 2000 gives
  // 0.5000.
  protocol::DetectionArmParams p;
  p.CadenceMs = 2000;
  EXPECT_TRUE(detectionFFmpegArgs("/tmp/x.sdp", p).contains("fps=0.5000,scale='min(1280,iw)':-2"));
}

// The wait doubles from 500 ms and stops at 5 s: the fifth value would be 8 s and is capped. Index
// 1000 checks that a long row of failures still gives the cap and does not overflow. The stall
// window is twice the cadence plus 2 s, but at least 6 s: 3000 ms gives 8 s, while 500 ms would
// give 3 s and is raised to 6 s.
TEST(DetectionTimes, BackoffAndStallWindow) {
  const std::vector<std::chrono::milliseconds> want{500ms, 1s, 2s, 4s, 5s, 5s, 5s};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(detectionRespawnBackoff(int(i)), want[i]);
  EXPECT_EQ(detectionRespawnBackoff(1000), 5s);
  EXPECT_EQ(detectionStallWindow(0), 6s);
  EXPECT_EQ(detectionStallWindow(500), 6s);
  EXPECT_EQ(detectionStallWindow(2000), 6s);
  EXPECT_EQ(detectionStallWindow(3000), 8s);
  EXPECT_EQ(detectionStallWindow(10000), 22s);
}

// A run that never delivers is stalled at its sixth 2 s tick; a slow cadence that delivers on
// time never is.
TEST(StallWatchTest, NoFramesAt12sSlowCadenceNever) {
  FakeClock clk;
  {
    // No frame ever arrives, yet the 6 s window alone does not decide: the ticks from 2 s to 10 s
    // stay quiet because of the start-up grace, and the one at 12 s reports.
    StallWatch w(clk.Now(), 0, detectionStallGrace, detectionStallWindow(500));
    int stalledAt = 0;
    for (int tick = 1; tick <= 10 && !stalledAt; ++tick) {
      clk.Advance(2s);
      if (w.Tick(clk.Now(), 0)) stalledAt = tick * 2;
    }
    EXPECT_EQ(stalledAt, 12);
  }
  // One frame every 10 s, delivered two seconds after each multiple of 10 s.
  auto slowFeedStalls = [&](std::chrono::milliseconds window) {
    // The fake clock is shared by the blocks of this test and has already moved on, so each later
    // watch takes its own starting point.
    const Clock::Steady start = clk.Now();
    StallWatch w(start, 0, detectionStallGrace, window);
    std::uint64_t sent = 0;
    for (int tick = 1; tick <= 30; ++tick) {
      clk.Advance(2s);
      // The count steps up at 2 s, 12 s, 22 s and so on, before the tick looks at it. The longest
      // gap is therefore 10 s, well inside the 22 s window and longer than a 6 s one.
      if ((tick * 2) % 10 == 2) ++sent;
      if (w.Tick(clk.Now(), sent)) return true;
    }
    return false;
  };
  EXPECT_FALSE(slowFeedStalls(detectionStallWindow(10000)));
  EXPECT_TRUE(slowFeedStalls(6s)) << "a fixed 6 s window takes a slow cadence for a stall";
  {
    // Frames stop after 20 s: stalled once the window has passed.
    const Clock::Steady start = clk.Now();
    StallWatch w(start, 0, detectionStallGrace, 6s);
    int stalledAt = 0;
    for (int tick = 1; tick <= 30 && !stalledAt; ++tick) {
      clk.Advance(2s);
      // The count grows by one per tick up to 10, reached at 20 s, and then stays flat. With a 6 s
      // window the first tick to report is the one at 20 + 6 = 26 s.
      const std::uint64_t sent = std::min(tick, 10);
      if (w.Tick(clk.Now(), sent)) stalledAt = tick * 2;
    }
    EXPECT_EQ(stalledAt, 26);
  }
}

// Reason 0 is healthy, 1 means no frames are coming in, and 2 means frames were read or dropped
// but none was sent. One sent frame is enough for 0. Reason 2 applies as early as 5 s after the
// arm, whereas 1 has to wait: the same empty counts give 0 at 5 s and 1 at 15 s.
TEST(HealthReason, Table) {
  struct C {
    std::chrono::seconds sinceArm;
    std::uint64_t dRead, dSent, dDropped;
    std::optional<std::chrono::seconds> sinceLast;
    std::chrono::milliseconds window;
    int want;
  };
  const std::vector<C> cases = {
      {5s, 0, 0, 0, std::nullopt, 6s, 0},  {5s, 3, 0, 0, std::nullopt, 6s, 2},
      {5s, 3, 1, 0, 1s, 6s, 0},            {15s, 0, 0, 0, std::nullopt, 6s, 1},
      {15s, 2, 0, 0, std::nullopt, 6s, 2}, {15s, 0, 0, 2, std::nullopt, 6s, 2},
      {15s, 0, 0, 0, 30s, 6s, 1},          {60s, 0, 1, 0, 1s, 6s, 0},
      // At a 10 s cadence a report between two frames is still healthy.
      {60s, 0, 0, 0, 8s, 22s, 0},          {60s, 0, 0, 0, 8s, 6s, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const C& c = cases[i];
    // An empty value stands for no frame sent so far, which is different from one sent zero
    // seconds ago.
    std::optional<std::chrono::nanoseconds> last;
    if (c.sinceLast) last = *c.sinceLast;
    EXPECT_EQ(classifyDetectionReason(c.sinceArm, c.dRead, c.dSent, c.dDropped, last, c.window), c.want)
        << "case " << i;
  }
}

TEST(SplitJPEG, LeadingGarbageOneFrameSecondWaits) {
  const Bytes buf = bytesOf({0x01, 0x02, 0xFF, 0xD8, 0xAA, 0xBB, 0xFF, 0xD9, 0xFF, 0xD8, 0xCC});
  std::size_t scanned = 0;
  // The start marker sits at index 2 and the end marker fills 6 and 7, so the frame is 6 bytes
  // long. The two leading bytes count as consumed with it, which gives 8 and leaves FF D8 CC for
  // the next call.
  JPEGSplit s = splitJPEG(buf, false, &scanned);
  ASSERT_TRUE(s.frame);
  EXPECT_EQ(s.frameStart, 2u);
  EXPECT_EQ(s.frameLen, 6u);
  EXPECT_EQ(s.consumed, 8u);
  const ByteView rest(buf.data() + 8, buf.size() - 8);
  // A frame without its end marker consumes nothing while more input may follow, so the caller has
  // to keep these bytes and offer them again with the next ones.
  s = splitJPEG(rest, false, &scanned);
  EXPECT_FALSE(s.frame);
  EXPECT_EQ(s.consumed, 0u);
  s = splitJPEG(rest, true, &scanned);
  EXPECT_FALSE(s.frame);
  EXPECT_EQ(s.consumed, rest.size()) << "a partial frame at the end is dropped";
  // Bytes without any start marker are consumed, all of them at the end of the stream.
  const Bytes junk = bytesOf({1, 2, 3, 0xFF});
  // The scan position belongs to one buffer and is carried from call to call, so it starts from
  // zero for the new one.
  scanned = 0;
  EXPECT_EQ(splitJPEG(junk, true, &scanned).consumed, 4u);
  EXPECT_EQ(splitJPEG(junk, false, &scanned).consumed, 3u) << "FF may start a marker";
}

// The same stream is fed in pieces of several sizes and has to give the same five frames each
// time. Size 1 splits each marker between two reads, while 100000 hands over the whole stream of
// 15022 bytes at once. The stray FF in front of the first frame is followed by FF D8, so the
// reader must drop the first FF without losing the second.
TEST(SplitJPEG, ReaderCutsFramesFromAnyReadSizes) {
  Bytes stream = bytesOf({0x00, 0xFF});
  std::vector<Bytes> want;
  for (int i = 0; i < 5; ++i) {
    Bytes f = bytesOf({0xFF, 0xD8});
    // The remainder by 251 keeps the filler at 250 or below, so no FF appears inside a frame and
    // no marker arises by accident.
    for (int j = 0; j < 1000 * (i + 1); ++j) f.push_back(static_cast<std::uint8_t>(j % 251));
    f.push_back(0xFF);
    f.push_back(0xD9);
    want.push_back(f);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (std::size_t step : {1u, 2u, 3u, 7u, 1000u, 100000u}) {
    JPEGReader r;
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      const std::size_t n = std::min(step, stream.size() - i);
      ASSERT_TRUE(r.Feed(ByteView(stream.data() + i, n), [&](Bytes f) { got.push_back(std::move(f)); }));
    }
    EXPECT_EQ(got, want) << "read size " << step;
    // The stream ends exactly on an end marker, so anything still buffered would be a byte the
    // reader failed to account for.
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

// A start marker is followed by filler that never contains an end marker, so the reader has to
// keep buffering until it refuses. Feed() reports that by returning false, and no part of the
// oversized frame may reach the callback.
TEST(SplitJPEG, FrameOverTheLimitFails) {
  JPEGReader r;
  Bytes start = bytesOf({0xFF, 0xD8});
  int frames = 0;
  ASSERT_TRUE(r.Feed(start, [&](Bytes) { ++frames; }));
  const Bytes chunk(64 * 1024, 0x11);
  bool ok = true;
  // The bound lies one chunk above the limit, so the loop goes past the limit and yet ends even if
  // Feed() never refuses.
  for (std::size_t fed = 0; ok && fed <= kMaxJPEGFrame + chunk.size(); fed += chunk.size()) {
    ok = r.Feed(chunk, [&](Bytes) { ++frames; });
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(frames, 0);
}

// A stand-in ffmpeg that writes a tiny "JPEG" every 100 ms until killed.
const char* kFrameWriter =
    "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
    "echo $$ > \"$(dirname \"$0\")/pid\"\n"
    "while :; do printf '\\377\\330jpeg\\377\\331'; sleep 0.1; done";
// These are the bytes the script above prints: octal 377 is FF, 330 is D8 and 331 is D9. The two
// must change together, because the tests compare received frames with this value.
const Bytes kFakeJPEG = bytesOf({0xFF, 0xD8, 'j', 'p', 'e', 'g', 0xFF, 0xD9});

// Base for the tests that use a script in place of ffmpeg. The script leaves its arguments and
// process number in files in its own directory, which the tests read back through file(). Frames
// come either from the script's output or straight from offerFrame().
class DetectionTest : public MediaTest {
 protected:
  explicit DetectionTest(std::string ingest = {}) : MediaTest(true, std::move(ingest)) {
    // The periodic steps are driven by hand (with the fake clock) unless a test shortens them.
    media_.healthEvery = std::chrono::hours(1);
    media_.statsEvery = std::chrono::hours(1);
    media_.stallTick = std::chrono::hours(1);
  }
  void arm(const Bytes& payload = {}) { control(53, payload); }
  // The pointer is borrowed from the proxy's detection state. A new arm replaces the grab, so
  // fetch it again afterwards instead of keeping an old one.
  DetectionGrab* grab() const { return proxy_->detection().grab.get(); }
  std::vector<DetStatusMsg> health() const {
    std::vector<DetStatusMsg> out;
    for (const auto& p : payloads(testing::kDetectionStatus)) out.push_back(testing::ParseDetStatus(p));
    return out;
  }
  bool waitType(std::uint8_t type, std::size_t n, int ms = 10000) {
    return server_.WaitFor([&](auto& all) { return testsupport::OfType(all, type).size() >= n; }, ms);
  }
  // A file that does not exist yet reads as empty, so polls that count its lines simply see zero
  // until the script has written something.
  QByteArray file(const QString& name) const {
    QFile f(scratch(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A process that has ended but has not been collected by its parent still has an entry in /proc,
  // with the state Z after the name in brackets, and counts as gone here. The number must not be
  // empty: the path would then lead to /proc/stat, which can be opened and belongs to no process.
  bool processGone(const QByteArray& pid) const {
    const QString stat = "/proc/" + QString::fromUtf8(pid.trimmed()) + "/stat";
    QFile f(stat);
    return !f.open(QIODevice::ReadOnly) || f.readAll().contains(") Z ");
  }
};

TEST_F(DetectionTest, ArmPayloadsAndTheArmedLine) {
  fakeFFmpeg(kFrameWriter);
  build();
  struct C {
    Bytes payload;
    std::string line, vf, qv;
  };
  // Fewer than seven bytes give the defaults, as the empty and the six-byte payload show.
  // Otherwise bytes 03 E8 are 1000 ms, 02 80 is 2 * 256 + 128 = 640, and the last byte is the
  // quality. Bytes after the seventh are ignored.
  const std::vector<C> cases = {
      {{}, "(cadence=0ms, maxEdge=0, q=0)", "fps=2.0000,scale='min(1280,iw)':-2", "9"},
      {Bytes(6, 1), "(cadence=0ms, maxEdge=0, q=0)", "fps=2.0000,scale='min(1280,iw)':-2", "9"},
      {bytesOf({0, 0, 3, 0xE8, 2, 0x80, 100}), "(cadence=1000ms, maxEdge=640, q=100)",
       "fps=1.0000,scale='min(640,iw)':-2", "2"},
      {bytesOf({0, 0, 0x27, 0x10, 0, 160, 50, 9, 9}), "(cadence=10000ms, maxEdge=160, q=50)",
       "fps=0.1000,scale='min(160,iw)':-2", "16"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.line);
    // The file left by the previous case would satisfy the wait below at once and the old
    // arguments would be checked.
    QFile::remove(scratch("args"));
    arm(c.payload);
    EXPECT_TRUE(logged("[session=0a0b0c0d] Detection grab ARMED " + c.line));
    // The script prints one argument per line, so 19 line ends mean that the list is complete and
    // not caught half written.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return file("args").count('\n') >= 19; }, 10000));
    const QStringList a = QString::fromUtf8(file("args")).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(a.size(), 19);
    EXPECT_EQ(a[11].toStdString(), c.vf);
    EXPECT_EQ(a[13].toStdString(), c.qv);
    EXPECT_TRUE(QFileInfo(a[9]).fileName().startsWith("quibo-detection-grab-"));
  }
  control(54, {1, 2, 3});
  EXPECT_TRUE(logged("[session=0a0b0c0d] Detection grab DISARMED"));
}

TEST_F(DetectionTest, FramesTravelAsControlMessagesWithoutAddress) {
  fakeFFmpeg(kFrameWriter);
  build();
  arm();
  ASSERT_TRUE(waitType(testing::kDetectionFrame, 3));
  const Bytes body = payloads(testing::kDetectionFrame).at(0);
  ASSERT_GT(body.size(), 4u);
  const std::uint32_t n = GetU32(body.data());
  // The length comes from the message itself and is checked before it is used to cut the body into
  // its 4-byte length, JSON and JPEG.
  ASSERT_LE(4 + n, body.size());
  const QJsonObject meta = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(body.data() + 4), n)).object();
  // QJsonObject returns its keys sorted, so this compares the set of keys and not the order in
  // which they were sent.
  EXPECT_EQ(meta.keys(), (QStringList{"feed_id", "flight_id", "ts"}));
  EXPECT_EQ(meta["flight_id"].toString(), "");
  EXPECT_EQ(Bytes(body.begin() + 4 + n, body.end()), kFakeJPEG);
  // The first health report goes out at the arm, healthy and empty.
  ASSERT_FALSE(health().empty());
  EXPECT_EQ(health().at(0).reason, 0);
  EXPECT_EQ(health().at(0).frames, 0u);
  EXPECT_EQ(health().at(0).last, 0);
  EXPECT_GE(proxy_->detection().counters.sent, 3u);

  // The disarm ends ffmpeg and the copy.
  const QByteArray pid = file("pid");
  const QString sdp = proxy_->detection().sdpPath;
  EXPECT_TRUE(QFileInfo::exists(sdp));
  control(54, {});
  EXPECT_FALSE(proxy_->detection().armed);
  EXPECT_FALSE(QFileInfo::exists(sdp));
  // The flag and the file are checked right after the disarm, but the process may need a moment to
  // end and is therefore polled.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return processGone(pid); }, 10000)) << "ffmpeg outlived the disarm";
}

TEST_F(DetectionTest, DisarmWithoutArmOnlyLogs) {
  build();
  control(54, {});
  flush();
  EXPECT_TRUE(logged("[session=0a0b0c0d] Detection grab DISARMED"));
  EXPECT_TRUE(health().empty());
}

TEST_F(DetectionTest, HealthTimelineOnTheFakeClock) {
  // This ffmpeg stays alive and writes nothing, so the only frame in the timeline is the one
  // offered by hand.
  fakeFFmpeg("exec sleep 60");
  build();
  arm();
  DetectionGrab* g = grab();
  ASSERT_NE(g, nullptr);
  std::vector<int> reasons;
  auto tick = [&] {
    clock_->Advance(5s);
    g->healthTick();
    // The report has to reach the fake server before its last entry can be read.
    flush();
    reasons.push_back(health().back().reason);
  };
  tick();  // 5 s
  tick();  // 10 s
  tick();  // 15 s: nothing ever came
  EXPECT_EQ(reasons, (std::vector<int>{0, 0, 1}));
  // One frame delivered: healthy with a frame count of 1, then, 10 s on with nothing new, no
  // source again.
  g->offerFrame(kFakeJPEG);
  // The frame must have arrived before the clock moves, otherwise the next report could miss it
  // and its sending time would be off.
  ASSERT_TRUE(waitType(testing::kDetectionFrame, 1));
  tick();
  EXPECT_EQ(health().back().reason, 0);
  EXPECT_EQ(health().back().frames, 1u);
  // The frame went out 5 s before this report on the fake clock, and the report carries that
  // moment in whole seconds.
  EXPECT_EQ(health().back().last, (clock_->WallNanos() - 5'000'000'000) / 1'000'000'000);
  // This report comes 10 s after the frame, beyond the 6 s window of the default cadence. The
  // frame count is 0 again because it covers only the time since the previous report.
  tick();
  EXPECT_EQ(health().back().reason, 1);
  EXPECT_EQ(health().back().frames, 0u);

  g->statsTick();
  EXPECT_TRUE(logged("[session=0a0b0c0d] Detection forwarder: sent=1 read=1 dropped=0 (last sent 10s ago)"));

  // A re-arm replaces the grab and keeps the counters.
  arm(bytesOf({0, 0, 3, 0xE8, 2, 0x80, 100}));
  EXPECT_NE(grab(), nullptr);
  EXPECT_EQ(proxy_->detection().counters.read, 1u);
  EXPECT_EQ(proxy_->detection().counters.sent, 1u);
}

TEST_F(DetectionTest, StatsLineBeforeAnyFrame) {
  fakeFFmpeg("exec sleep 60");
  build();
  arm();
  grab()->statsTick();
  EXPECT_TRUE(logged("[session=0a0b0c0d] Detection forwarder: sent=0 read=0 dropped=0 (last sent never ago)"));
}

TEST_F(DetectionTest, FullQueueDropsTheNewFrame) {
  fakeFFmpeg("exec sleep 60");
  ingest_ = "http://127.0.0.1:9/";  // nothing answers: the first frame stays in flight a while
  build();
  arm();
  // The six frames are offered in a row without waiting for an upload to finish, so the first one
  // still occupies the sender while the others line up.
  for (int i = 0; i < 6; ++i) grab()->offerFrame(kFakeJPEG);
  EXPECT_EQ(proxy_->detection().counters.read, 6u);
  // One in flight, four waiting, the sixth dropped.
  EXPECT_EQ(grab()->Queued(), 4u);
  EXPECT_EQ(proxy_->detection().counters.dropped, 1u);
}

TEST_F(DetectionTest, StallKillsTheRunAndRespawnWaitsGrow) {
  // Each run appends its process number, so the number of lines is the number of starts. The exec
  // keeps that number for the sleep, which means the kill hits the sleeping process itself.
  fakeFFmpeg("echo $$ >> \"$(dirname \"$0\")/pids\"\nexec sleep 60");
  media_.respawnScale = 0.01;
  build();
  arm();
  // The first run must have started before the clock is moved, so that there is a process for the
  // stall to kill.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return file("pids").count('\n') >= 1; }, 10000));
  // Five ticks of 2 s reach 10 s, still within the start-up grace. The sixth, at 12 s, is the one
  // that reports.
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(2s);
    grab()->stallTick();
  }
  EXPECT_TRUE(testing::Matching(log_, "Detection forwarder STALLED").empty()) << "stalled before 12 s";
  clock_->Advance(2s);
  grab()->stallTick();
  EXPECT_EQ(testing::Matching(log_, "Detection forwarder STALLED").size(), 1u);
  EXPECT_TRUE(logged("[session=0a0b0c0d] Detection forwarder STALLED — forcing respawn (sent=0 read=0 dropped=0); "
                     "read>sent ⇒ stuck send, read flat ⇒ feed/ffmpeg"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return file("pids").count('\n') >= 2; }, 10000)) << "no respawn";
  EXPECT_EQ(grab()->Attempt(), 1);
  EXPECT_TRUE(logged("[session=0a0b0c0d] Detection grab ffmpeg exited (signal: killed); respawning "
                     "(feed-gap resilience, attempt 1)"));
}

TEST_F(DetectionTest, FFmpegEndingAloneRespawnsWithGrowingAttempts) {
  fakeFFmpeg("exit 2");
  media_.respawnScale = 0.01;
  build();
  arm();
  // Six attempts run past the doubling steps into the capped wait, and the loop below expects a
  // line for each of them.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return grab()->Attempt() >= 6; }, 20000));
  for (int n = 1; n <= 6; ++n) {
    EXPECT_TRUE(logged("[session=0a0b0c0d] Detection grab ffmpeg exited (exit status 2); respawning "
                       "(feed-gap resilience, attempt " + std::to_string(n) + ")"));
  }
  EXPECT_TRUE(proxy_->detection().armed) << "a failing ffmpeg does not disarm";
  EXPECT_TRUE(logged("[session=0a0b0c0d] Detection forwarder reader EXIT — ffmpeg stdout closed after 0 frames"));
}

TEST_F(DetectionTest, MissingFFmpegRespawnsWithTheInstallHint) {
  // The lookup fails with its own text, but the log shows the install hint instead. A missing
  // program is handled like a run that ended: the grab stays and tries again.
  media_.lookup = [](const QString&) -> Result<QString> { return Error::New("not here"); };
  media_.respawnScale = 0.01;
  build();
  arm();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return grab()->Attempt() >= 2; }, 10000));
  EXPECT_TRUE(logged(
      "[session=0a0b0c0d] Detection grab ffmpeg exited (ffmpeg not found (install it with winget install "
      "ffmpeg (or download from https://ffmpeg.org/download.html)): ffmpeg not found on PATH or in []); "
      "respawning (feed-gap resilience, attempt 1)"));
}

TEST_F(DetectionTest, GenerationEndKillsTheGrab) {
  fakeFFmpeg(kFrameWriter);
  build();
  arm();
  // Without this wait the process number could still be empty, and processGone() needs a real one.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !file("pid").isEmpty(); }, 10000));
  const QByteArray pid = file("pid");
  proxy_->Close();
  EXPECT_FALSE(proxy_->detection().armed);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return processGone(pid); }, 10000));
}

// Uploads to the fake cloud API.
class DetectionUploadTest : public DetectionTest {
 protected:
  // The server is a member and does not exist yet while the base class is being constructed, so
  // the address is set in the body and not passed to the base constructor.
  DetectionUploadTest() : DetectionTest() { ingest_ = api_.BaseURL() + "/v1/ingest"; }
  testsupport::FakeCloudAPI api_;
};

TEST_F(DetectionUploadTest, SignedPostsAndDroppedFailures) {
  QUIBO_REQUIRE_TOOL("python3");
  fakeFFmpeg("exec sleep 60");
  build();
  arm();
  // The handler reads this for each request: 0 leaves the request without an answer, and other
  // values are returned as the HTTP status.
  std::atomic<int> mode{200};
  api_.SetHandler([&](const testsupport::FakeHTTPRequest&) -> std::optional<testsupport::FakeHTTPReply> {
    const int m = mode.load();
    if (m == 0) return testsupport::FakeHTTPReply::Hang();
    return testsupport::FakeHTTPReply::Text(m, "ok");
  });
  grab()->offerFrame(kFakeJPEG);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy_->detection().counters.sent == 1; }, 10000));
  ASSERT_EQ(api_.Requests().size(), 1u);
  const testsupport::FakeHTTPRequest req = api_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/ingest");
  EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/octet-stream");
  const std::string ts = req.Header("X-Quibo-Timestamp").value_or("");
  EXPECT_EQ(ts, std::to_string(clock_->WallNanos() / 1'000'000'000));
  // The signature recomputed by python3's hmac over timestamp, line feed and body.
  const auto py = testsupport::RunTool(
      "python3",
      {"-c", "import hmac,hashlib,sys; d=sys.stdin.buffer.read(); "
             "print(hmac.new(b'k3y', sys.argv[1].encode()+b'\\n'+d, hashlib.sha256).hexdigest())",
       QString::fromStdString(ts)},
      req.body);
  ASSERT_EQ(py.exit_code, 0) << py.err.toStdString();
  EXPECT_EQ(req.Header("X-Quibo-Signature").value_or(""), py.out.trimmed().toStdString());
  const std::uint32_t n = GetU32(reinterpret_cast<const std::uint8_t*>(req.body.constData()));
  EXPECT_EQ(req.body.mid(4 + n), QByteArray(reinterpret_cast<const char*>(kFakeJPEG.data()), kFakeJPEG.size()));

  mode = 404;
  grab()->offerFrame(kFakeJPEG);
  ASSERT_TRUE(waitLogged("[session=0a0b0c0d] Detection frame send error (dropped; feed unaffected): ingest status 404"));
  EXPECT_EQ(proxy_->detection().counters.dropped, 1u);

  // An answer that never comes is abandoned after 3 s.
  mode = 0;
  grab()->offerFrame(kFakeJPEG);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy_->detection().counters.dropped == 2; }, 10000));
  // Both failures are logged and counted as dropped, while the sent count stays at 1: a frame is
  // not tried again after a failed upload.
  EXPECT_EQ(testing::Matching(log_, "Detection frame send error").size(), 2u);
  EXPECT_EQ(proxy_->detection().counters.sent, 1u);
  EXPECT_TRUE(proxy_->detection().counters.lastSentNano != 0);
}

TEST_F(DetectionUploadTest, MalformedAddressDropsTheFrame) {
  fakeFFmpeg("exec sleep 60");
  ingest_ = "http//nowhere";
  build();
  arm();
  // The address lacks its colon and fails at parsing, before any network traffic, so the drop can
  // be checked at once without waiting.
  grab()->offerFrame(kFakeJPEG);
  EXPECT_EQ(proxy_->detection().counters.dropped, 1u);
  EXPECT_EQ(testing::Matching(log_, "Detection frame send error (dropped; feed unaffected): parse").size(), 1u);
}

}  // namespace
}  // namespace quibo::proxyrun
