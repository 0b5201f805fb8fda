/*
 * Drives the sink for camera-pushed RTP over loopback UDP, with a tunnel table on a fake clock. A
 * sink started on that table opens a tunnel on its port, and the status is then read back from the
 * table by port. Packets from a test peer move the counters only while the event loop runs, so the
 * tests wait on a condition after each send. Ages, the idle window and the re-bind back-off follow
 * the fake clock, while the 10 ms tick runs in real time. A test therefore advances the clock
 * first and then waits for a tick to notice.
 */
#include "proxyrun/rtp_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/messages.h"
#include "rtp_test_util.h"
#include "support/rtp_packet.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::proxyrun::rtp_sink_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::Matching;
using testing::RTPTable;
using testing::Settle;
using testsupport::UDPPeer;
using testsupport::WaitUntil;

Bytes rtp(std::uint16_t seq) {
  testsupport::RTPSpec s;
  s.seq = seq;
  s.payload = testsupport::PatternPayload(100, seq);
  return testsupport::BuildRTP(s);
}

// Matching ignores case but does not trim, so "h265 " with a trailing space falls through to H264,
// as do the empty string and codecs with no mapping.
TEST(SdpVideoCodec, NamesH265OnlyForItsTwoSpellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"h265", "H265"}, {"H265", "H265"}, {"hevc", "H265"}, {"HeVc", "H265"},
      {"h264", "H264"}, {"", "H264"},     {"vp8", "H264"},  {"h265 ", "H264"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sdpVideoCodec(in), want) << '"' << in << '"';
}

class SinkTest : public ::testing::Test {
 protected:
  RTPSinkOptions options(int port) {
    RTPSinkOptions o;
    o.port = port;
    o.codec = "hevc";
    o.tick = milliseconds(10);
    o.bindHost = QHostAddress(QHostAddress::LocalHost);
    // The callback holds a pointer to the fixture, so a sink must not outlive it. The tests keep
    // their sinks as locals, which are gone before the fixture is destroyed.
    o.onSinkStatus = [this](SinkStatus s) { statuses_.push_back(s); };
    return o;
  }
  // Declared before the table so that it is destroyed after it and still captures what the table's
  // teardown logs.
  clilog::CaptureSink log_;
  RTPTable t_{""};  // a pushing camera needs no drone RTSP address
  std::vector<SinkStatus> statuses_;
};

TEST_F(SinkTest, StatusAgesOnTheSteadyClock) {
  const int port = testsupport::FreeUDPPort();
  auto same = [](const SinkStatus& a, const SinkStatus& b) {
    return a.Port == b.Port && a.Receiving == b.Receiving && a.Packets == b.Packets &&
           a.LastAge == b.LastAge;
  };
  // A port without a tunnel reads the same as a sink that has heard nothing, so a caller cannot
  // tell the two apart from the status.
  EXPECT_TRUE(same(sinkStatus(t_.table(), port), SinkStatus{port, false, 0, nanoseconds(0)}));
  RTPSink sink(t_.table(), t_.generation, options(port));
  ASSERT_TRUE(sink.startRTPSink());
  EXPECT_TRUE(same(sinkStatus(t_.table(), port), SinkStatus{port, false, 0, nanoseconds(0)}));
  UDPPeer camera;
  ASSERT_TRUE(camera.SendTo(rtp(1), static_cast<quint16>(port)));
  ASSERT_TRUE(WaitUntil([&] { return sinkStatus(t_.table(), port).Packets == 1; }));
  struct Step {
    nanoseconds advance;
    bool receiving;
    nanoseconds age;
  };
  // Advances are relative while ages are totals since the single packet: 0, then 3 s, then 3 s + 1
  // ns, which is the first age outside the window.
  const Step steps[] = {
      {nanoseconds(0), true, nanoseconds(0)},
      {seconds(3), true, seconds(3)},  // exactly the window still counts
      {nanoseconds(1), false, seconds(3) + nanoseconds(1)},
  };
  for (const auto& s : steps) {
    t_.clock.Advance(s.advance);
    // Each step sets the wall clock back one hour; an age taken from it would be far off the
    // expected values.
    t_.clock.SetWallNanos(t_.clock.WallNanos() - 3600'000'000'000LL);  // wall time is not used
    EXPECT_TRUE(same(sinkStatus(t_.table(), port), SinkStatus{port, s.receiving, 1, s.age}))
        << s.age.count();
  }
}

TEST_F(SinkTest, LogsChangesAndReportsEveryTick) {
  const int port = testsupport::FreeUDPPort();
  RTPSink sink(t_.table(), t_.generation, options(port));
  ASSERT_TRUE(sink.startRTPSink());
  EXPECT_EQ(sink.Port(), port);
  // Starting the sink asks the server for a tunnel at once, with the table's first request id and
  // the listening port.
  ASSERT_EQ(t_.requests.size(), 1u);
  EXPECT_EQ(t_.requests[0], protocol::SerializeRequestTunnel(1, static_cast<std::uint16_t>(port)));
  EXPECT_TRUE(t_.table().find(port)->Sink());
  const std::string p = std::to_string(port);
  EXPECT_EQ(Matching(log_, "[RTP SINK] listening"),
            (std::vector<std::string>{
                "[RTP SINK] listening on :" + p +
                " for pushed RTP (H265) — set the camera's stream Destination to this host:port"}));

  // Reports arrive on each tick even though nothing has changed, and silence from the start logs
  // no state line.
  ASSERT_TRUE(WaitUntil([&] { return statuses_.size() >= 3; }));
  EXPECT_TRUE(Matching(log_, "receiving pushed").empty());
  UDPPeer camera;
  ASSERT_TRUE(camera.SendTo(rtp(1), static_cast<quint16>(port)));
  ASSERT_TRUE(WaitUntil([&] { return !Matching(log_, "receiving pushed").empty(); }));
  EXPECT_EQ(Matching(log_, "receiving pushed"),
            (std::vector<std::string>{"[RTP SINK] receiving pushed RTP on :" + p + " (1 pkts)"}));
  // Three further ticks give a repeated "receiving" line the chance to appear; the count of one
  // checked further down would then fail.
  const std::size_t before = statuses_.size();
  ASSERT_TRUE(WaitUntil([&] { return statuses_.size() >= before + 3; }));
  EXPECT_TRUE(statuses_.back().Receiving);

  // The clock has stood still since the packet, so this makes its age exactly one nanosecond more
  // than the window.
  t_.clock.Advance(seconds(3) + nanoseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return !Matching(log_, "stream idle").empty(); }));
  const std::size_t idleAt = statuses_.size();
  ASSERT_TRUE(WaitUntil([&] { return statuses_.size() >= idleAt + 3; }));
  EXPECT_EQ(Matching(log_, "stream idle"),
            (std::vector<std::string>{
                "[RTP SINK] stream idle — no RTP on :" + p +
                " for 3s (camera stopped, wrong Destination IP/port, or blocked path)"}));
  EXPECT_EQ(Matching(log_, "receiving pushed").size(), 1u);
  EXPECT_FALSE(statuses_.back().Receiving);

  // Never swept for idleness.
  t_.clock.Advance(std::chrono::hours(1));
  t_.table().rtpIdleSweep(t_.clock.Now());
  EXPECT_TRUE(t_.table().hasRTPTunnel(port));

  // The generation's end stops the reports.
  t_.generation->Cancel();
  const std::size_t atEnd = statuses_.size();
  // The default 50 ms spans about five ticks, enough for a report that was still scheduled to show
  // up.
  Settle();
  EXPECT_EQ(statuses_.size(), atEnd);
}

TEST_F(SinkTest, ReBindsAtMostOncePerBackoff) {
  const int port = testsupport::FreeUDPPort();
  RTPSink sink(t_.table(), t_.generation, options(port));
  ASSERT_TRUE(sink.startRTPSink());
  UDPPeer camera;
  ASSERT_TRUE(camera.SendTo(rtp(1), static_cast<quint16>(port)));
  ASSERT_TRUE(WaitUntil([&] { return sinkStatus(t_.table(), port).Packets == 1; }));

  struct Step {
    nanoseconds advance;
    bool rebinds;
  };
  // The wait runs from the last successful re-bind and a refused call does not restart it. The
  // refusal at 1 s is followed by success at 2.5 s, although only 1.5 s have passed since that
  // refusal.
  const Step steps[] = {
      {seconds(0), true},
      {seconds(1), false},             // 1 s after the re-bind
      {milliseconds(1500), true},      // 2.5 s after it
      {milliseconds(1999), false},
      {milliseconds(1), true},         // exactly 2 s
  };
  // Starts at one for the request sent by startRTPSink; each re-bind adds one more.
  std::size_t requests = 1;
  for (const auto& s : steps) {
    t_.clock.Advance(s.advance);
    // The id is copied because a re-bind replaces the tunnel, after which the old pointer must not
    // be used.
    const auto before = t_.table().find(port)->RequestID();
    sink.reestablishSink(port);
    requests += s.rebinds;
    ASSERT_EQ(t_.requests.size(), requests);
    const RTPTunnel* now = t_.table().find(port);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->RequestID() != before, s.rebinds);
    EXPECT_TRUE(now->Sink());
  }
  // Id 1 came from the start and the three re-binds took 2, 3 and 4; refused calls use up no id.
  EXPECT_EQ(t_.table().find(port)->RequestID(), 4);
  EXPECT_EQ(sinkStatus(t_.table(), port).Packets, 0u);  // a new tunnel counts afresh
  EXPECT_EQ(Matching(log_, "[RTP SINK] re-established sink on :" + std::to_string(port) +
                               " after server tunnel timeout (no restart needed)")
                .size(),
            3u);
  // The new socket listens on the same port.
  ASSERT_TRUE(camera.SendTo(rtp(2), static_cast<quint16>(port)));
  ASSERT_TRUE(WaitUntil([&] { return sinkStatus(t_.table(), port).Packets == 1; }));
}

TEST_F(SinkTest, BindFailuresAreLogged) {
  // This peer keeps the port bound for the whole test, so both the start and the later re-bind
  // meet a taken port.
  UDPPeer taken;
  const std::string p = std::to_string(taken.Port());
  RTPSink sink(t_.table(), t_.generation, options(taken.Port()));
  EXPECT_FALSE(sink.startRTPSink());
  EXPECT_EQ(Matching(log_, "[RTP SINK] bind :" + p + " failed: ").size(), 1u);
  EXPECT_NE(Matching(log_, "[RTP SINK] bind")[0].find(" — push ingest disabled this session"),
            std::string::npos);
  Settle();
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(t_.requests.empty());

  // A sink whose start failed can still be asked to re-bind; the back-off does not swallow this
  // first attempt.
  sink.reestablishSink(taken.Port());
  const auto lines = Matching(log_, "[RTP SINK] re-bind :" + p + " after tunnel timeout failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" — sink down until next event"), std::string::npos);

  // Port 0 means no sink: the start returns false and requests nothing.
  RTPSink off(t_.table(), t_.generation, options(0));
  EXPECT_FALSE(off.startRTPSink());
  EXPECT_TRUE(t_.requests.empty());
}

}  // namespace
}  // namespace quibo::proxyrun::rtp_sink_test
