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
