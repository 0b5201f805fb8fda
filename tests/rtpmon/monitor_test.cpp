#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "clilog/clilog.h"
#include "rtpmon/rtpmon.h"
#include "support/rtp_packet.h"

namespace quibo::rtpmon {
namespace {

using std::chrono::milliseconds;
using testsupport::BuildRTCPReceiverReport;
using testsupport::BuildRTCPSenderReport;
using testsupport::BuildRTP;
using testsupport::RTPSpec;

constexpr std::uint32_t kSSRC = 0x11223344;

Bytes Packet(std::uint16_t seq, std::uint32_t ssrc = kSSRC) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = ssrc;
  s.payload = {1, 2, 3};
  return BuildRTP(s);
}

class MonitorTest : public ::testing::Test {
 protected:
  std::optional<GapEvent> Track(std::uint16_t seq, std::uint32_t ssrc = kSSRC) {
    return mon->Track(Packet(seq, ssrc));
  }
  StreamStats Stats(std::uint32_t ssrc = kSSRC) const { return mon->GetStats().at(ssrc); }

  FakeClock clock;
  std::unique_ptr<Monitor> mon = New("client", clock);
};

TEST_F(MonitorTest, GapThenLateArrivalWithinWindow) {
  EXPECT_FALSE(Track(10));
  EXPECT_EQ(Track(13), (GapEvent{kSSRC, 11, 13, 2}));
  EXPECT_EQ(Stats().LostPackets, 2u);
  EXPECT_EQ(mon->GapsDetected(), 1u);

  clock.Advance(milliseconds(500));  // exactly the window still counts
  EXPECT_FALSE(Track(11));
  StreamStats s = Stats();
  EXPECT_EQ(s.LostPackets, 1u);
  EXPECT_EQ(s.LateArrivals, 1u);
  EXPECT_EQ(s.LastSeq, 13);
  EXPECT_EQ(s.TotalPackets, 3u);

  // Its entry is gone: a repeat only counts as received.
  EXPECT_FALSE(Track(11));
  s = Stats();
  EXPECT_EQ(s.LostPackets, 1u);
  EXPECT_EQ(s.LateArrivals, 1u);
  EXPECT_EQ(s.TotalPackets, 4u);
  EXPECT_EQ(mon->LateArrivals(), 1u);
  EXPECT_EQ(mon->TotalPackets(), 4u);
}

// Fill: a number of the stream that is present without being a media packet (an FEC packet in
// the media's numbering). Each case tracks media 10 first, then the steps in order
// ('m' Track, 'f' Fill).
TEST_F(MonitorTest, FillMarksANumberPresentWithoutCountingAPacket) {
  struct Step {
    char kind;
    std::uint16_t seq;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t total, lost, late, gaps;
    std::uint16_t last;
  } cases[] = {
      {"next number", {{'f', 11}, {'m', 12}}, 2, 0, 0, 0, 12},
      {"jump ahead is a gap", {{'f', 13}, {'m', 14}}, 2, 2, 0, 1, 14},
      {"takes back a declared loss", {{'m', 13}, {'f', 11}}, 2, 1, 1, 1, 13},
      {"behind and not lost", {{'m', 11}, {'f', 11}, {'f', 5}}, 2, 0, 0, 0, 11},
      {"a restarting jump changes nothing", {{'f', 2000}, {'m', 11}}, 2, 0, 0, 0, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mon = New("client", clock);
    Track(10);
    for (const Step& st : c.steps) {
      if (st.kind == 'm') {
        Track(st.seq);
      } else {
        mon->Fill(Packet(st.seq));
      }
    }
    const StreamStats s = Stats();
    EXPECT_EQ(s.TotalPackets, c.total);
    EXPECT_EQ(s.LostPackets, c.lost);
    EXPECT_EQ(s.LateArrivals, c.late);
    EXPECT_EQ(s.LastSeq, c.last);
    EXPECT_EQ(mon->GapsDetected(), c.gaps);
  }
  // A stream is started by media only.
  mon = New("client", clock);
  EXPECT_FALSE(mon->Fill(Packet(7)));
  EXPECT_TRUE(mon->GetStats().empty());
  EXPECT_EQ(mon->Fill(Packet(7)), std::nullopt);
  Track(8);
  EXPECT_EQ(mon->Fill(Packet(11)), (GapEvent{kSSRC, 9, 11, 2}));
}

// WithdrawGap: a gap whose numbers held FEC packets; Redeclare: one of them was media after
// all. Each case tracks media 10 and 12 (a gap of one at 11) and 13, then the steps in order
// ('w' withdraw the gap at 11, 'W' withdraw the gap of 2 at 14 after tracking 16, 'r' redeclare
// one number, 'R' redeclare 14 and 15, 'm' Track, '+' advance the clock by 600 ms).
TEST_F(MonitorTest, WithdrawnGapsAreNoLossAndRedeclaredNumbersAre) {
  struct Step {
    char kind;
    std::uint16_t seq;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t total, lost, late, gaps;
  } cases[] = {
      {"nothing withdrawn", {}, 3, 1, 0, 1},
      {"withdrawn", {{'w', 0}}, 3, 0, 0, 0},
      {"withdrawn, then the number arrives: received, not late", {{'w', 0}, {'m', 11}}, 4, 0, 0, 0},
      {"a gap of two withdrawn", {{'m', 16}, {'W', 0}}, 4, 1, 0, 1},
      {"a gap of two withdrawn and redeclared: one gap again", {{'m', 16}, {'W', 0}, {'R', 0}}, 4, 3, 0, 2},
      {"redeclared", {{'w', 0}, {'r', 11}}, 3, 1, 0, 1},
      {"redeclared, then rebuilt: late", {{'w', 0}, {'r', 11}, {'m', 11}}, 4, 0, 1, 1},
      {"redeclared a window before it arrives: not late", {{'w', 0}, {'r', 11}, {'+', 0}, {'m', 11}}, 4, 1, 0, 1},
      {"redeclaring a pending number changes nothing", {{'r', 11}}, 3, 1, 0, 1},
      {"a number at or ahead of the highest is not redeclared", {{'r', 13}, {'r', 14}}, 3, 1, 0, 1},
      {"a number far behind is not redeclared", {{'r', static_cast<std::uint16_t>(13 - 1000)}}, 3, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mon = New("client", clock);
    Track(10);
    const auto gap = Track(12);
    ASSERT_EQ(gap, (GapEvent{kSSRC, 11, 12, 1}));
    Track(13);
    for (const Step& st : c.steps) {
      switch (st.kind) {
        case 'w': mon->WithdrawGap(*gap); break;
        case 'W': mon->WithdrawGap(GapEvent{kSSRC, 14, 16, 2}); break;
        case 'r': mon->Redeclare(kSSRC, {st.seq}); break;
        case 'R': mon->Redeclare(kSSRC, {14, 15}); break;
        case 'm': Track(st.seq); break;
        case '+': clock.Advance(milliseconds(600)); break;
      }
    }
    const StreamStats s = Stats();
    EXPECT_EQ(s.TotalPackets, c.total);
    EXPECT_EQ(s.LostPackets, c.lost);
    EXPECT_EQ(s.LateArrivals, c.late);
    EXPECT_EQ(mon->GapsDetected(), c.gaps);
  }
  // Unknown streams are left alone.
  mon = New("client", clock);
  mon->WithdrawGap(GapEvent{kSSRC, 11, 12, 1});
  mon->Redeclare(kSSRC, {11});
  EXPECT_TRUE(mon->GetStats().empty());
  EXPECT_EQ(mon->GapsDetected(), 0u);
}

TEST_F(MonitorTest, ArrivalAfterWindowIsNotLate) {
  Track(10);
  Track(13);
  clock.Advance(milliseconds(600));
  Track(12);
  const StreamStats s = Stats();
  EXPECT_EQ(s.LostPackets, 2u);
  EXPECT_EQ(s.LateArrivals, 0u);
}

TEST_F(MonitorTest, EachGapKeepsItsOwnDeclarationTime) {
  Track(10);
  Track(13);  // 11, 12 declared at t0
  clock.Advance(milliseconds(300));
  Track(16);  // 14, 15 declared at t0 + 300 ms
  clock.Advance(milliseconds(300));
  Track(17);  // prunes 11 and 12 (600 ms old)
  Track(12);
  Track(15);  // 300 ms old: late
  const StreamStats s = Stats();
  EXPECT_EQ(s.LostPackets, 3u);
  EXPECT_EQ(s.LateArrivals, 1u);
}

// A missing number declared again while still pending keeps its first declaration time.
TEST_F(MonitorTest, RedeclaredPendingEntryKeepsFirstTime) {
  Track(0);
  Track(2);  // 1 declared now
  for (std::uint32_t seq = 3; seq <= 65536; ++seq) Track(static_cast<std::uint16_t>(seq));
  clock.Advance(milliseconds(300));
  ASSERT_TRUE(Track(5));  // declares 1 to 4 again, one lap later
  clock.Advance(milliseconds(300));
  Track(1);  // 600 ms after its first declaration, 300 ms after the second
  EXPECT_EQ(Stats().LateArrivals, 0u);
  Track(2);  // declared by the second gap only: late
  EXPECT_EQ(Stats().LateArrivals, 1u);
}

TEST_F(MonitorTest, PendingLostIsBounded) {
  Track(0);
  std::uint16_t seq = 0;
  while (seq < MaxPendingLost + 999) {
    seq = static_cast<std::uint16_t>(seq + 999);
    Track(seq);
  }
  const StreamStats before = Stats();
  Track(1);  // among the oldest declared: forgotten
  EXPECT_EQ(Stats().LateArrivals, 0u);
  Track(static_cast<std::uint16_t>(seq - 1));  // declared last: still late
  EXPECT_EQ(Stats().LateArrivals, 1u);
  EXPECT_EQ(Stats().LostPackets, before.LostPackets - 1);
}

struct SeqCase {
  const char* name;
  std::vector<std::uint16_t> seqs;
  std::vector<GapEvent> events;
  StreamStats want;  // SSRC and Initialized are always kSSRC and true
  std::uint64_t gaps;
};

TEST_F(MonitorTest, SequenceTable) {
  const SeqCase cases[] = {
      {"wrap with one missing", {65535, 1}, {{kSSRC, 0, 1, 1}}, {0, 1, true, 2, 1, 0}, 1},
      {"wrap without loss", {65534, 65535, 0}, {}, {0, 0, true, 3, 0, 0}, 0},
      {"largest gap", {100, 1099}, {{kSSRC, 101, 1099, 998}}, {0, 1099, true, 2, 998, 0}, 1},
      {"jump resets", {100, 1100}, {}, {0, 1100, true, 1, 0, 0}, 0},
      {"older packet keeps LastSeq", {100, 99}, {}, {0, 100, true, 2, 0, 0}, 0},
      {"duplicate", {7, 7, 7}, {}, {0, 7, true, 3, 0, 0}, 0},
      {"backwards far is still older", {40000, 40000 - 32768}, {}, {0, 40000, true, 2, 0, 0}, 0},
      // A reset forgets the pending entries: 11 is no longer late.
      {"reset clears pending", {10, 13, 5000, 11}, {{kSSRC, 11, 13, 2}}, {0, 5000, true, 2, 0, 0}, 1},
      // Counters after a reset start again, gapsDetected does not.
      {"gap after reset", {10, 13, 5000, 5003}, {{kSSRC, 11, 13, 2}, {kSSRC, 5001, 5003, 2}},
       {0, 5003, true, 2, 2, 0}, 2},
  };
  for (const SeqCase& c : cases) {
    auto m = New("t", clock);
    std::vector<GapEvent> events;
    for (std::uint16_t seq : c.seqs) {
      if (auto ev = m->Track(Packet(seq))) events.push_back(*ev);
    }
    EXPECT_EQ(events, c.events) << c.name;
    const StreamStats s = m->GetStats().at(kSSRC);
    EXPECT_EQ(s.SSRC, kSSRC) << c.name;
    EXPECT_TRUE(s.Initialized) << c.name;
    EXPECT_EQ(s.LastSeq, c.want.LastSeq) << c.name;
    EXPECT_EQ(s.TotalPackets, c.want.TotalPackets) << c.name;
    EXPECT_EQ(s.LostPackets, c.want.LostPackets) << c.name;
    EXPECT_EQ(s.LateArrivals, c.want.LateArrivals) << c.name;
    EXPECT_EQ(m->GapsDetected(), c.gaps) << c.name;
  }
}

TEST_F(MonitorTest, IgnoredPacketsChangeNothing) {
  Track(10);
  Bytes shortPkt = Packet(11);
  shortPkt.resize(11);
  Bytes v1 = Packet(11);
  v1[0] = 0x40;
  struct Case {
    const char* name;
    Bytes pkt;
  };
  const Case cases[] = {
      {"11 bytes", shortPkt},
      {"version 1", v1},
      {"empty", {}},
      // RTCP of the tracked sender and of a new one: neither counts nor adds a stream.
      {"sender report", BuildRTCPSenderReport(kSSRC, 0x0102030405060708, 1, 2, 3)},
      {"sender report, new SSRC", BuildRTCPSenderReport(0xCAFE, 0xDEADBEEF00000000, 1, 2, 3)},
      {"receiver report", BuildRTCPReceiverReport(0xBEEF)},
      {"type 192", [] { Bytes b = BuildRTCPReceiverReport(0xBEEF); b[1] = 192; return b; }()},
      {"type 223", [] { Bytes b = BuildRTCPReceiverReport(0xBEEF); b[1] = 223; return b; }()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(mon->Track(c.pkt)) << c.name;
    const auto stats = mon->GetStats();
    EXPECT_EQ(stats.size(), 1u) << c.name;
    EXPECT_EQ(stats.at(kSSRC).TotalPackets, 1u) << c.name;
  }
  // Marker bit with payload types 63 and 96 sit just outside the RTCP range.
  for (std::uint8_t second : {191, 224}) {
    Bytes b = Packet(11, 0x5151);
    b[1] = second;
    mon->Track(b);
  }
  EXPECT_EQ(mon->GetStats().at(0x5151).TotalPackets, 2u);
}

TEST_F(MonitorTest, TrackingWindowOption) {
  struct Case {
    std::chrono::nanoseconds window, want;
  };
  const Case cases[] = {
      {std::chrono::nanoseconds(0), DefaultTrackingWindow},
      {milliseconds(-5), DefaultTrackingWindow},
      {milliseconds(100), milliseconds(100)},
  };
  for (const Case& c : cases) {
    auto m = NewWithOptions("t", Options{c.window}, clock);
    EXPECT_EQ(m->TrackingWindow(), c.want);
    m->Track(Packet(1));
    m->Track(Packet(3));
    clock.Advance(c.want);
    m->Track(Packet(2));
    clock.Advance(std::chrono::nanoseconds(1));
    m->Track(Packet(5));
    m->Track(Packet(4));  // declared at the same moment: late
    clock.Advance(c.want + std::chrono::nanoseconds(1));
    m->Track(Packet(7));  // declares 6
    clock.Advance(c.want + std::chrono::nanoseconds(1));
    m->Track(Packet(6));  // one past the window
    EXPECT_EQ(m->LateArrivals(), 2u) << c.window.count();
  }
  EXPECT_EQ(New("x", clock)->TrackingWindow(), DefaultTrackingWindow);
}

TEST_F(MonitorTest, GetStatsIsACopy) {
  EXPECT_TRUE(mon->GetStats().empty());
  Track(1);
  auto stats = mon->GetStats();
  stats[kSSRC].TotalPackets = 99;
  EXPECT_EQ(Stats().TotalPackets, 1u);
}

TEST_F(MonitorTest, LogStatsOneLinePerStream) {
  Track(1, 0xabcd);
  Track(4, 0xabcd);
  Track(5, 0xabcd);  // total 3, lost 2: 2 / 5
  Track(9, 0xFFFFFFFF);
  clilog::CaptureSink sink;
  mon->LogStats();
  auto lines = sink.Messages();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[RTP] client SSRC=0000abcd: total=3 lost=2 late=0 (40.00%)",
                       "[RTP] client SSRC=ffffffff: total=1 lost=0 late=0 (0.00%)",
                   }));
}

TEST_F(MonitorTest, FullTableDropsLeastRecentlySeen) {
  for (std::uint32_t s = 1; s <= MaxStreams; ++s) Track(0, s);
  Track(1, 1);  // 1 is now the most recent, 2 the least
  clilog::CaptureSink sink;
  Track(0, 1000);
  const auto stats = mon->GetStats();
  EXPECT_EQ(stats.size(), MaxStreams);
  EXPECT_EQ(stats.count(2), 0u);
  EXPECT_EQ(stats.at(1).TotalPackets, 2u);
  EXPECT_EQ(stats.count(1000), 1u);
  EXPECT_EQ(mon->StreamsDropped(), 1u);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_NE(sink.Messages()[0].find("SSRC=00000002"), std::string::npos) << sink.Messages()[0];
}

// Random SSRCs and RTCP reports, with one real stream among them that keeps sending.
TEST_F(MonitorTest, SprayStaysBoundedAndRealStreamSurvives) {
  std::mt19937 rng(7);
  clilog::CaptureSink sink;  // keeps the drop warnings off the console
  std::uint16_t seq = 0;
  constexpr int kRounds = 5000;
  for (int i = 0; i < kRounds; ++i) {
    Track(seq++);
    for (int k = 0; k < 10; ++k) {
      RTPSpec s;
      s.ssrc = rng();
      s.seq = static_cast<std::uint16_t>(rng());
      mon->Track(BuildRTP(s));
      mon->Track(BuildRTCPSenderReport(rng(), (std::uint64_t{rng()} << 32) | rng(), rng(), 1, 1));
    }
  }
  const auto stats = mon->GetStats();
  EXPECT_LE(stats.size(), MaxStreams);
  const StreamStats& real = stats.at(kSSRC);
  EXPECT_EQ(real.TotalPackets, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(real.LostPackets, 0u);
  EXPECT_GE(mon->StreamsDropped(), static_cast<std::uint64_t>(kRounds * 10) - MaxStreams);
}

TEST_F(MonitorTest, ConcurrentTrackAndRead) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        // Every third sequence number is skipped: one lost packet per two received.
        const auto seq = static_cast<std::uint16_t>(i / 2 * 3 + i % 2);
        mon->Track(Packet(seq, static_cast<std::uint32_t>(t + 1)));
        if (i % 100 == 0) {
          mon->GetStats();
          mon->TotalPackets();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mon->TotalPackets(), std::uint64_t{kThreads} * kPackets);
  for (const auto& [ssrc, s] : mon->GetStats()) EXPECT_EQ(s.LostPackets, kPackets / 2 - 1u) << ssrc;
}

}  // namespace
}  // namespace quibo::rtpmon
