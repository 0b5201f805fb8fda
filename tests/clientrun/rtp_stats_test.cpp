/*
 * Checks how packet loss gets from the RTP monitor into per-second buckets and from there into log
 * lines. Packets built here go to the monitor; a sampler turns the growth of its sums since the
 * last sample into a bucket of the tracker, and the logger prints the tracker's window and the
 * monitor's totals per stream. Most tests call Sample() by hand after moving a fake clock, so
 * their results do not hang on real time; one lets the timers run. The sampler takes its baseline
 * when it is made, so packets tracked before that stay out of the buckets.
 */
#include "clientrun/rtp_stats.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/scope.h"
#include "clilog/clilog.h"
#include "lossbucket/lossbucket.h"
#include "rtpmon/rtpmon.h"
#include "support/rtp_packet.h"
#include "support/tools.h"

namespace quibo::clientrun {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kSSRC = 0x0A0B0C0D;
constexpr std::int64_t kStartSec = 1'700'000'000;

Bytes Packet(std::uint16_t seq) {
  testsupport::RTPSpec s;
  s.seq = seq;
  s.ssrc = kSSRC;
  s.payload = testsupport::PatternPayload(20, seq);
  return testsupport::BuildRTP(s);
}

bool HasLine(const clilog::CaptureSink& sink, const std::string& want) {
  const auto m = sink.Messages();
  return std::find(m.begin(), m.end(), want) != m.end();
}

class RTPStatsTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed. They go in reverse order, tracker and monitor before
  // scope, so the loops are stopped here while what they refer to still exists.
  void TearDown() override { scope->Cancel(); }

  // Tracks seqs in order.
  void Track(std::initializer_list<std::uint16_t> seqs) {
    for (std::uint16_t s : seqs) monitor->Track(Packet(s));
  }
  // The end is exclusive. With skipEvery 10 the sequence numbers ending in 5 are left out: 0 to 50
  // skips 5, 15, 25, 35 and 45.
  void TrackRange(std::uint16_t from, std::uint16_t to, std::uint16_t skipEvery = 0) {
    for (std::uint16_t s = from; s < to; ++s) {
      if (skipEvery && s % skipEvery == skipEvery / 2) continue;  // detected by the next
      monitor->Track(Packet(s));
    }
  }
  void NextSecond() { clock.Advance(seconds(1)); }

  // Nanoseconds since the epoch. Declared first because the monitor's initialiser uses it, and so
  // destroyed last.
  FakeClock clock{kStartSec * 1'000'000'000};
  ScopePtr scope = Scope::NewRoot();
  std::unique_ptr<rtpmon::Monitor> monitor =
      rtpmon::NewWithOptions("client", rtpmon::Options{}, clock);
  std::unique_ptr<lossbucket::Tracker> tracker = lossbucket::New(300);
};

TEST_F(RTPStatsTest, LossLineWithoutTrafficReadsZero) {
  clilog::CaptureSink sink;
  auto sampler = lossSamplerLoop(scope, *monitor, *tracker, clock);
  NextSecond();
  sampler->Sample();
  logRtpStats(monitor.get(), tracker.get());
  EXPECT_EQ(sink.Messages(),
            std::vector<std::string>{"[RTP] server->client loss (last 30s): lost=0 (0.00%/win)"});
}

// 90 packets received and 10 lost, spread over several seconds of the window.
TEST_F(RTPStatsTest, LossLineSumsTheWindow) {
  auto sampler = lossSamplerLoop(scope, *monitor, *tracker, clock);
  TrackRange(0, 50, 10);  // 45 received, 5 lost
  NextSecond();
  sampler->Sample();
  TrackRange(50, 100, 10);
  NextSecond();
  sampler->Sample();

  const auto b = tracker->Buckets();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].UnixSec, kStartSec + 1);
  EXPECT_EQ(b[0].Total + b[1].Total, 90u);
  EXPECT_EQ(b[0].Lost + b[1].Lost, 10u);

  clilog::CaptureSink sink;
  logRtpStats(monitor.get(), tracker.get());
  // 10 lost of 100 expected, not of the 90 received, which would read 11.11%. The window and the
  // total agree because the sampler was there before the first packet.
  EXPECT_TRUE(HasLine(sink, "[RTP] server->client loss (last 30s): lost=10 (10.00%/win)"));
  EXPECT_TRUE(HasLine(sink, "[RTP] client SSRC=0a0b0c0d: total=90 lost=10 late=0 (10.00%)"));
}

// A late arrival lowers the monitor's lost sum: that second records no loss, and the lower sum
// is the new baseline, so the next real loss counts once.
TEST_F(RTPStatsTest, FallingLostSumRecordsNoLoss) {
  auto sampler = lossSamplerLoop(scope, *monitor, *tracker, clock);
  Track({0, 1, 3});  // 2 lost
  NextSecond();
  sampler->Sample();
  Track({2});  // late
  NextSecond();
  sampler->Sample();
  Track({4, 6});  // 5 lost
  NextSecond();
  sampler->Sample();

  const auto b = tracker->Buckets();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].Lost, 1u);
  EXPECT_EQ(b[1].Lost, 0u);
  EXPECT_EQ(b[1].Total, 1u);
  EXPECT_EQ(b[2].Lost, 1u);
  EXPECT_EQ(b[2].Total, 2u);
}

// The monitor outlives generations; a new generation's sampler starts from what it finds.
TEST_F(RTPStatsTest, NewGenerationDoesNotRecordOldPacketsAgain) {
  {
    auto first = lossSamplerLoop(scope, *monitor, *tracker, clock);
    TrackRange(0, 20, 5);
    NextSecond();
    first->Sample();
  }
  TrackRange(20, 30);  // counted between the generations
  auto second = lossSamplerLoop(scope, *monitor, *tracker, clock);
  TrackRange(30, 33);
  NextSecond();
  second->Sample();

  const auto b = tracker->Buckets();
  ASSERT_EQ(b.size(), 2u);
  // skipEvery 5 drops 2, 7, 12 and 17, so 16 of 20 arrive. The ten packets tracked between the
  // generations appear in neither bucket.
  EXPECT_EQ(b[0].Total, 16u);
  EXPECT_EQ(b[0].Lost, 4u);
  EXPECT_EQ(b[1].Total, 3u);
  EXPECT_EQ(b[1].Lost, 0u);
}

// Both loops run on their timers and stop with the scope.
TEST_F(RTPStatsTest, LoopsRunOnTheirTimersUntilTheScopeEnds) {
  clilog::CaptureSink sink;
  auto gen = scope->NewChild();
  // These ten are in the sampler's baseline. If they counted, the line below would read 2 of 18,
  // 11.11%, instead of 2 of 8.
  TrackRange(0, 10);
  auto sampler = lossSamplerLoop(gen, *monitor, *tracker, clock, milliseconds(5));
  Track({10, 12, 13, 15, 16, 17});  // 6 received, 2 lost
  auto stats = rtpStatsLoop(gen, milliseconds(5), monitor.get(), tracker.get());
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return HasLine(sink, "[RTP] server->client loss (last 30s): lost=2 (25.00%/win)");
  }));
  const auto b = tracker->Buckets();
  ASSERT_EQ(b.size(), 1u);  // the fake clock stays in one second
  EXPECT_EQ(b[0].Total, 6u);

  gen->Cancel();
  EXPECT_FALSE(sampler->timer()->isActive());
  EXPECT_FALSE(stats->isActive());
}

// The per-stream line needs just the monitor, so it still appears without a tracker, while the
// window line is left out. With neither, nothing is logged.
TEST_F(RTPStatsTest, LoggerWithoutTrackerOrMonitorLogsWhatItHas) {
  clilog::CaptureSink sink;
  logRtpStats(nullptr, nullptr);
  EXPECT_TRUE(sink.Messages().empty());
  Track({0, 1});
  logRtpStats(monitor.get(), nullptr);
  EXPECT_EQ(sink.Messages(),
            std::vector<std::string>{"[RTP] client SSRC=0a0b0c0d: total=2 lost=0 late=0 (0.00%)"});
}

}  // namespace
}  // namespace quibo::clientrun
