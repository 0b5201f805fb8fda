#include <QSysInfo>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client_fixture.h"
#include "rtpmon/rtpmon.h"
#include "support/rtp_packet.h"

namespace quibo::clientrun::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(DisplayBindAddr, WildcardHostsShowTheMachineName) {
  const std::string name = QSysInfo::machineHostName().toStdString();
  ASSERT_FALSE(name.empty());
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"127.0.0.1:5554", "127.0.0.1:5554"},
      {"0.0.0.0:5554", name + ":5554"},
      {":8554", name + ":8554"},
      {"[::]:5554", name + ":5554"},
      {"[::1]:5554", "[::1]:5554"},
      {"192.168.1.4:554", "192.168.1.4:554"},
      {"localhost:5554", "localhost:5554"},
      {"no-port", "no-port"},
      {"::", "::"},  // does not split
  };
  for (const auto& c : cases) EXPECT_EQ(displayBindAddr(c.in), c.want) << c.in;
}

TEST_F(ClientTest, StatusDescribesTheGeneration) {
  cfg_.GCSMavlink = "127.0.0.1:14550";
  cfg_.RTSPListen = "0.0.0.0:5554";
  rebuild(UDPAddr{QHostAddress(QHostAddress::LocalHost), 14550});
  const Clock::Steady start = clock_.Now();
  clock_.Advance(milliseconds(1999));

  ClientStatus s = client_->Status(start);
  EXPECT_EQ(s.Server.Address, "relay.example:7000");
  EXPECT_TRUE(s.Server.Connected);
  EXPECT_EQ(s.Server.Session, "0a0b0c0d");
  EXPECT_EQ(s.Server.PeerStatus, "unknown");
  EXPECT_EQ(s.UptimeSec, 1);
  EXPECT_EQ(s.MAVLink.GCSAddr, "127.0.0.1:14550");
  EXPECT_EQ(s.RTSP.ListenAddr, QSysInfo::machineHostName().toStdString() + ":5554");
  EXPECT_FALSE(s.RTSP.Connected);
  EXPECT_EQ(s.RTP.TunnelCount, 0);
  ASSERT_TRUE(s.RTP.NACK.has_value());
  ASSERT_TRUE(s.RTP.FEC.has_value());
  EXPECT_EQ(s.RTP.NACK->NackEmittedCount, 0u);
  EXPECT_EQ(s.RTP.NACK->NackSeqsRequestedCount, 0u);
  EXPECT_EQ(s.RTP.NACK->NackDedupHitsCount, 0u);
  EXPECT_EQ(s.RTP.NACK->NackQueueDepth, 0);
  EXPECT_EQ(s.RTP.FEC->FECPT, 124);
  EXPECT_EQ(s.RTP.FEC->FECPacketsReceived, 0u);
  EXPECT_EQ(s.RTP.FEC->FECRecoveriesOK, 0u);

  // Peer state from the last sign of life: the registration, then any control message.
  ASSERT_TRUE(client_->Register());
  EXPECT_EQ(client_->Status(start).Server.PeerStatus, "up");
  clock_.Advance(seconds(30) - milliseconds(1));
  EXPECT_EQ(client_->Status(start).Server.PeerStatus, "up");
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(client_->Status(start).Server.PeerStatus, "stale");
  control(21, {});
  EXPECT_EQ(client_->Status(start).Server.PeerStatus, "up");

  // Without GCSMavlink the listen address is shown; the learned one never is.
  cfg_.GCSMavlink = "";
  rebuild();
  EXPECT_EQ(client_->Status(start).MAVLink.GCSAddr, cfg_.MavlinkListen);

  // Never built a socket: not connected.
  auto idle = NewClient(session_, UDPAddr{server_.Address(), server_.Port()}, std::nullopt, cfg_);
  EXPECT_FALSE(idle->Status(start).Server.Connected);
}

TEST_F(ClientTest, RTSPAndRTPFieldsFollowTheTable) {
  const Clock::Steady start = clock_.Now();
  control(17, openTunnel(1, 5, 1, 5600, "a"));
  control(17, openTunnel(2, 5, 1, 5602, "b"));
  EXPECT_FALSE(client_->Status(start).RTSP.Connected);
  EXPECT_EQ(client_->Status(start).RTP.TunnelCount, 2);
  control(17, openTunnel(3, 4, 1, 9000, "@rtsp"));
  EXPECT_TRUE(client_->Status(start).RTSP.Connected);  // no ground station needed
  ASSERT_TRUE(client_->sendV2TunnelData(1, Bytes(3, 0)));
  client_->handleDatagram(BuildFakeEnvelope(48, kSession, 1, Bytes(40, 0)));
  const ClientStatus s = client_->Status(start);
  EXPECT_EQ(s.RTP.BytesToServer, 12u);
  EXPECT_EQ(s.RTP.BytesFromServer, 40u);
  EXPECT_EQ(s.RTP.ToServer, 0u);
}

// The only test of this program that feeds the process-wide monitor.
TEST_F(ClientTest, MonitorFiguresAreProcessWideAndNeverNegative) {
  rtpmon::Monitor* mon = client_->rtpMon();
  ASSERT_NE(mon, nullptr);
  ASSERT_EQ(mon->TotalPackets(), 0u);
  auto track = [&](std::uint16_t seq) {
    testsupport::RTPSpec spec;
    spec.seq = seq;
    spec.ssrc = 0xC0FFEE;
    spec.payload = Bytes(20, 1);
    (void)mon->Track(testsupport::BuildRTP(spec));
  };
  track(1);
  track(5);  // 2, 3 and 4 lost
  ClientStatus s = client_->Status(clock_.Now());
  EXPECT_EQ(s.RTP.FromServer, 2u);
  EXPECT_EQ(s.RTP.NACK->GapsDetectedCount, 1u);
  EXPECT_EQ(s.RTP.NACK->GapsUnrecoveredCount, 1u);
  track(2);
  track(3);
  track(4);  // three late arrivals against one gap
  s = client_->Status(clock_.Now());
  EXPECT_EQ(s.RTP.NACK->GapsUnrecoveredCount, 0u);

  // A new generation, even of a new session, shares the monitor and the loss tracker.
  auto* tracker = client_->lossServerToClient();
  ASSERT_NE(tracker, nullptr);
  auto other = NewClient(Scope::NewRoot(), UDPAddr{server_.Address(), server_.Port()},
                         std::nullopt, cfg_);
  EXPECT_EQ(other->rtpMon(), mon);
  EXPECT_EQ(other->lossServerToClient(), tracker);
  EXPECT_EQ(other->Status(clock_.Now()).RTP.FromServer, 5u);
}

// What reaches the ground station from the drone side, on the injected clock: MAVLink counts
// from the moment the server opens its tunnel, video once it has flowed; each is silent once
// nothing came for longer than the silence period, and keeps the time of its last arrival.
TEST_F(ClientTest, DroneSideStreamsAndTheirSilence) {
  const Clock::Steady start = clock_.Now();
  const milliseconds silence = cfg_.periods.stream_silence;
  ASSERT_EQ(silence, milliseconds(3000));  // the program's "within a few seconds"
  const auto mav = [&] { return client_->Status(start).MAVLink.FromDrone; };
  const auto video = [&] { return client_->Status(start).RTP.Video; };

  EXPECT_FALSE(mav().Expected);
  EXPECT_FALSE(video().Expected);
  control(17, openTunnel(1, 2, 1, mavPort_, "127.0.0.1:14550"));
  control(17, openTunnel(5, 5, 1, 5600, "rtp"));
  EXPECT_TRUE(mav().Expected);    // the ground station waits for it from now on
  EXPECT_FALSE(mav().Flowing);
  EXPECT_EQ(mav().LastWallNanos, 0);
  EXPECT_FALSE(video().Expected);  // a video tunnel nobody feeds is not missed

  struct Step {
    const char* what;
    milliseconds advance;
    int tunnel;  // tunnel data on this tunnel first (0: none)
    bool mavFlowing, videoExpected, videoFlowing;
  };
  const Step steps[] = {
      {"drone MAVLink", milliseconds(0), 1, true, false, false},
      {"video", milliseconds(500), 5, true, true, true},
      {"MAVLink at the silence limit", milliseconds(2500), 0, true, true, true},
      {"MAVLink past it", milliseconds(1), 0, false, true, true},
      {"video past it too", milliseconds(500), 0, false, true, false},
      {"MAVLink back", milliseconds(10000), 1, true, true, false},
      {"data for an unknown tunnel is no stream", milliseconds(0), 9, true, true, false},
  };
  std::int64_t mavAt = 0, videoAt = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    clock_.Advance(st.advance);
    if (st.tunnel != 0) {
      client_->handleDatagram(BuildFakeEnvelope(48, kSession, static_cast<std::uint8_t>(st.tunnel),
                                                Bytes(12, 0x80)));
      if (st.tunnel == 1) mavAt = clock_.WallNanos();
      if (st.tunnel == 5) videoAt = clock_.WallNanos();
    }
    EXPECT_EQ(mav().Flowing, st.mavFlowing);
    EXPECT_EQ(mav().LastWallNanos, mavAt);
    EXPECT_EQ(video().Expected, st.videoExpected);
    EXPECT_EQ(video().Flowing, st.videoFlowing);
    EXPECT_EQ(video().LastWallNanos, videoAt);
  }
}

// Whether the relay server itself answers, and what it last said of the field proxy.
TEST_F(ClientTest, ServerEvidenceInTheSnapshot) {
  const Clock::Steady start = clock_.Now();
  const auto server = [&] { return client_->Status(start).Server; };
  ASSERT_TRUE(client_->Register());
  // A socket and a registration, but no word back yet.
  EXPECT_TRUE(server().Connected);
  EXPECT_TRUE(server().Unanswered);
  EXPECT_FALSE(server().Quiet);
  clock_.Advance(milliseconds(10000));
  EXPECT_FALSE(server().Quiet) << "never heard: unanswered, not quiet";

  control(16, {});  // ACK
  EXPECT_FALSE(server().Unanswered);
  EXPECT_FALSE(server().Quiet);
  EXPECT_FALSE(server().ProxyUp);
  control(19, Bytes{1});
  EXPECT_TRUE(server().ProxyUp);
  clock_.Advance(cfg_.periods.stream_silence);
  EXPECT_FALSE(server().Quiet);
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(server().Quiet);
  EXPECT_EQ(server().PeerStatus, "up") << "the Part's peer word is another matter";
  // Tunnel data is the server speaking too.
  control(17, openTunnel(1, 2, 1, mavPort_, "127.0.0.1:14550"));
  EXPECT_FALSE(server().Quiet);
  clock_.Advance(cfg_.periods.stream_silence + milliseconds(1));
  ASSERT_TRUE(server().Quiet);
  client_->handleDatagram(BuildFakeEnvelope(48, kSession, 1, Bytes(12, 0x80)));
  EXPECT_FALSE(server().Quiet);
  control(19, Bytes{0});
  EXPECT_FALSE(server().ProxyUp);
  control(19, Bytes{1});
  control(20, {});  // WAIT_PEER: the server waits for the field proxy
  EXPECT_FALSE(server().ProxyUp);
  // A new generation has heard nothing yet, whatever the last one had; the server's last word on
  // the field proxy is the session's.
  cfg_.streams = std::make_shared<StreamWatch>();
  rebuild();
  control(19, Bytes{1});
  rebuild();
  EXPECT_TRUE(client_->Status(start).Server.Unanswered);
  EXPECT_TRUE(client_->Status(start).Server.ProxyUp);
  EXPECT_TRUE(BetweenGenerationsStatus(cfg_, "no activity for 10s").Server.ProxyUp);
}

// The session's record of the streams outlives the generation: the next one, and the snapshots
// between generations, still say since when MAVLink has been silent.
TEST_F(ClientTest, StreamsOutliveTheGeneration) {
  cfg_.streams = std::make_shared<StreamWatch>();
  rebuild();
  control(17, openTunnel(1, 2, 1, mavPort_, "127.0.0.1:14550"));
  client_->handleDatagram(BuildFakeEnvelope(48, kSession, 1, Bytes(12, 0x80)));
  const std::int64_t heardAt = clock_.WallNanos();
  clock_.Advance(milliseconds(12000));  // the watchdog's time: a new generation
  rebuild();
  const ClientStatus next = client_->Status(clock_.Now());
  EXPECT_TRUE(next.MAVLink.FromDrone.Expected);
  EXPECT_FALSE(next.MAVLink.FromDrone.Flowing);
  EXPECT_EQ(next.MAVLink.FromDrone.LastWallNanos, heardAt);
  const ClientStatus between = BetweenGenerationsStatus(cfg_, "no activity for 10s");
  EXPECT_TRUE(between.MAVLink.FromDrone.Expected);
  EXPECT_EQ(between.MAVLink.FromDrone.LastWallNanos, heardAt);
  EXPECT_FALSE(between.RTP.Video.Expected);
}

TEST(EmitStatusLoop, FirstAfterOneIntervalNoneAfterTheEnd) {
  auto scope = Scope::NewRoot();
  int taken = 0;
  int emitted = 0;
  auto timer = emitStatusLoop(
      scope, milliseconds(5),
      [&] {
        ClientStatus s;
        s.UptimeSec = ++taken;
        return s;
      },
      [&](ClientStatus s) { emitted = static_cast<int>(s.UptimeSec); });
  EXPECT_EQ(taken, 0);  // nothing at the start
  ASSERT_TRUE(QTest::qWaitFor([&] { return emitted >= 3; }, 5000));
  scope->Cancel();
  const int last = taken;
  QTest::qWait(30);
  EXPECT_EQ(taken, last);
  EXPECT_EQ(emitted, last);

  // A cancelled scope starts nothing.
  int late = 0;
  auto dead = emitStatusLoop(scope, milliseconds(1), [&] { ++late; return ClientStatus{}; },
                             [](ClientStatus) {});
  QTest::qWait(20);
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace quibo::clientrun::testing
