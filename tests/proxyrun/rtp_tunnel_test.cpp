/*
 * Runs RTP tunnels end to end over loopback UDP, with the server side played by a sender callback
 * and an inbound queue. Camera datagrams are held until the server opens the tunnel, then pass to
 * the sender and the copy callback, with RTP also feeding cache, monitor and pacer. In the other
 * direction, retransmission requests are answered from the cache through the pacer, and other
 * datagrams return to the camera. A tunnel must be opened before it is connected, and sockets and
 * queues progress only while the event loop runs. Idle limits and the retransmit budget follow the
 * fake clock.
 */
#include "proxyrun/rtp_tunnel.h"

#include <gtest/gtest.h>

#include <QUdpSocket>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "protocol/nack.h"
#include "rtpcache/rtpcache.h"
#include "rtp_test_util.h"
#include "support/rtp_packet.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::proxyrun::rtp_tunnel_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Matching;
using testing::NACK;
using testing::RTPTable;
using testing::Settle;
using testsupport::BuildRTP;
using testsupport::PatternPayload;
using testsupport::RTPSpec;
using testsupport::UDPPeer;
using testsupport::WaitUntil;

// The log prints it in hex without a prefix, which is why the expected lines contain 11223344.
constexpr std::uint32_t kSSRC = 0x11223344;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bytes depend only on the arguments, so a test can call it again with the same values to get
// the packet it expects on the far side.
Bytes rtp(std::uint16_t seq, std::size_t size = 200) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = kSSRC;
  s.payload = PatternPayload(size, seq);
  return BuildRTP(s);
}

class RTPTunnelTest : public ::testing::Test {
 protected:
  // Declared before the table so that it outlives it: cancelling the generation in the table's
  // teardown can still log.
  clilog::CaptureSink log_;
  RTPTable t_;
};

TEST_F(RTPTunnelTest, RequestSendsTheMessageOncePerPort) {
  RTPTunnel* a = t_.open(5004);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->RequestID(), 1);
  ASSERT_EQ(t_.requests.size(), 1u);
  EXPECT_EQ(t_.requests[0], protocol::SerializeRequestTunnel(1, 5004));
  EXPECT_EQ(Matching(log_, "[RTP] Requested"),
            (std::vector<std::string>{"[RTP] Requested tunnel for port 5004 (reqID=1)"}));

  // A second socket for the same port is closed: its port is free again, nothing is requested.
  auto extra = std::make_unique<QUdpSocket>();
  ASSERT_TRUE(extra->bind(QHostAddress(QHostAddress::LocalHost), 0));
  // Read before the socket is moved into the table, which closes it as a duplicate.
  const quint16 extraPort = extra->localPort();
  t_.table().requestRTPTunnelWithListenerCtx(nullptr, 5004, std::move(extra));
  QUdpSocket again;
  EXPECT_TRUE(again.bind(QHostAddress(QHostAddress::LocalHost), extraPort));
  EXPECT_EQ(t_.requests.size(), 1u);
  // The same pointer shows that the existing tunnel was left in place and not swapped for a new
  // one.
  EXPECT_EQ(t_.table().find(5004), a);

  // Listening on every interface; a taken port is logged and registers nothing.
  const quint16 free = testsupport::FreeUDPPort(QHostAddress(QHostAddress::Any));
  // Here the key is also the listening port. Tunnels made with open() listen on a free port
  // unrelated to their key.
  t_.table().requestRTPTunnel(free);
  ASSERT_TRUE(t_.table().hasRTPTunnel(free));
  // The id follows directly on 1, so the refused duplicate did not use one up.
  EXPECT_EQ(t_.table().find(free)->RequestID(), 2);
  // Bound on every interface, like the table's own listener, so that the two really collide.
  UDPPeer taken{QHostAddress(QHostAddress::Any)};
  t_.table().requestRTPTunnel(taken.Port());
  EXPECT_FALSE(t_.table().hasRTPTunnel(taken.Port()));
  EXPECT_EQ(t_.requests.size(), 2u);
  EXPECT_EQ(Matching(log_, "[RTP] Failed to listen on :" + std::to_string(taken.Port()) + ": ").size(),
            1u);
}

// A listener on every interface sees IPv4 senders as IPv4-mapped addresses: still the camera.
TEST_F(RTPTunnelTest, ADualStackListenerKnowsTheCamera) {
  const quint16 port = testsupport::FreeUDPPort(QHostAddress(QHostAddress::Any));
  t_.table().requestRTPTunnel(port);
  RTPTunnel* tun = t_.table().find(port);
  ASSERT_NE(tun, nullptr);
  ASSERT_TRUE(t_.connect(port));
  UDPPeer camera, foreign(QHostAddress("127.0.0.2"));
  ASSERT_TRUE(foreign.Bound());
  ASSERT_TRUE(camera.SendTo(rtp(1), port));
  ASSERT_TRUE(foreign.SendTo(rtp(2), port));
  // Waiting for the sum lets both datagrams be judged, whichever way each one goes; the next
  // checks tell which was accepted.
  ASSERT_TRUE(WaitUntil([&] { return tun->Counters().Packets + tun->Counters().ForeignDrops == 2; }));
  EXPECT_EQ(tun->Counters().Packets, 1u);
  EXPECT_EQ(t_.toServer, (std::vector<Bytes>{rtp(1)}));
  // The reply has to reach an address learned from a mapped sender, so this covers the return path
  // of the dual-stack socket too.
  t_.inbound->TryPush(B("back"));
  ASSERT_TRUE(WaitUntil([&] { return camera.Got().size() == 1; }));
  EXPECT_EQ(camera.Got()[0].bytes, B("back"));
}

TEST_F(RTPTunnelTest, HoldsTheFirstThousandUntilTheServerOpensTheTunnel) {
  RTPTunnel* tun = t_.open(5004);
  UDPPeer camera;
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(camera.SendTo(rtp(static_cast<std::uint16_t>(i), 100), tun->ListenPort()));
    // UDP drops silently when the receive buffer is full. Draining after each hundred, first at i
    // = 99 for a count of 100, keeps the totals below exact.
    if (i % 100 == 99) WaitUntil([&] { return tun->Counters().Packets == std::uint64_t(i + 1); });
  }
  ASSERT_TRUE(WaitUntil([&] { return tun->Counters().Packets == 1200; }));
  EXPECT_TRUE(t_.toServer.empty());
  // The hold keeps the oldest datagrams and drops newcomers once full: of 1200, sequences 0 to 999
  // stay and the last 200 are counted as drops. All 1200 still count as received.
  EXPECT_EQ(tun->Held(), 1000u);
  EXPECT_EQ(tun->Counters().HoldDrops, 200u);

  ASSERT_TRUE(t_.connect(5004));
  // Checked without waiting, because the flush happens inside the connect call, in arrival order.
  ASSERT_EQ(t_.toServer.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(t_.toServer[i], rtp(static_cast<std::uint16_t>(i), 100));
  EXPECT_EQ(Matching(log_, "[RTP] Flushed"),
            (std::vector<std::string>{"[RTP] Flushed 1000 buffered packets for port 5004"}));
  EXPECT_EQ(Matching(log_, "[RTP] Tunnel connected").back(),
            "[RTP] Tunnel connected: port=5004 (v2 mux)");
  // Held datagrams go only to the server.
  EXPECT_FALSE(tun->NackCache().Get(kSSRC, 0));
  EXPECT_TRUE(t_.copies.empty());
  EXPECT_EQ(tun->NackPacer().Stats().Originals, 0u);
}

// Opening from the server side never creates a tunnel; a port that was not requested first yields
// an error naming it.
TEST_F(RTPTunnelTest, ConnectForAPortWithoutTunnelFails) {
  auto r = t_.connect(5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no RTP listener for port 5000");
}

// Whatever arrives is forwarded byte for byte; only RTP reaches monitor, cache and pacer.
TEST_F(RTPTunnelTest, ReadyPathPassesEveryDatagramUnchanged) {
  RTPTunnel* tun = t_.open(5004);
  ASSERT_TRUE(t_.connect(5004));
  Bytes nonV2 = rtp(7);
  nonV2[0] = 0x40;  // version 1
  // Only indexes 0 and 4 are RTP version 2 media packets, which the cache and monitor checks below
  // rely on. The empty datagram at the end checks that a zero-length read is forwarded like the
  // others and not mistaken for having nothing to read.
  const std::vector<Bytes> sent = {
      rtp(1),
      testsupport::BuildRTCPSenderReport(kSSRC, 0xE1234567'89ABCDEFull, 1000, 10, 2000),
      B("ab"),
      nonV2,
      rtp(2, 9000),  // larger than any MTU
      testsupport::BuildRTCPReceiverReport(0x55667788),
      Bytes{},
  };
  UDPPeer camera;
  for (const auto& d : sent) ASSERT_TRUE(camera.SendTo(d, tun->ListenPort()));
  ASSERT_TRUE(WaitUntil([&] { return t_.toServer.size() == sent.size(); }));
  EXPECT_EQ(t_.toServer, sent);
  EXPECT_EQ(t_.copies, sent);
  EXPECT_EQ(tun->Counters().Packets, sent.size());

  EXPECT_EQ(*tun->NackCache().Get(kSSRC, 1), sent[0]);
  EXPECT_EQ(*tun->NackCache().Get(kSSRC, 2), sent[4]);
  EXPECT_EQ(tun->NackCache().Rings(), 1u);  // no ring for a report's sender or NTP words
  // One stream and two packets: the reports, the short text and the version 1 packet left no trace
  // in the monitor.
  EXPECT_EQ(t_.monitor->GetStats().size(), 1u);
  EXPECT_EQ(t_.monitor->TotalPackets(), 2u);
  EXPECT_EQ(tun->NackPacer().Stats().Originals, 2u);
}

// Starts each test with a connected tunnel whose cache holds sequences 0 to 99 of kSSRC.
class NackTest : public RTPTunnelTest {
 protected:
  void SetUp() override {
    tun_ = t_.open(5004);
    ASSERT_TRUE(t_.connect(5004));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(camera_.SendTo(rtp(static_cast<std::uint16_t>(i)), tun_->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return t_.toServer.size() == 100; }));
    // Drops the originals from the record, so that what a test finds there afterwards was sent
    // after the set-up.
    t_.toServer.clear();
  }
  std::vector<std::uint16_t> seqs(int from, int n) {
    std::vector<std::uint16_t> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(from + i));
    return out;
  }
  RTPTunnel* tun_ = nullptr;
  UDPPeer camera_;
  // Stays at -1 until the marked datagram is forwarded, because 0 is a real result meaning the
  // queue was already empty.
  long queuedAtForward_ = -1;
};

TEST_F(NackTest, RequestsAreAnsweredFromTheCacheWithinTheBudget) {
  // Three requests of 32 cover sequences 0 to 95, all of them cached, so the only thing that can
  // hold an answer back is the budget.
  for (int m = 0; m < 3; ++m) t_.inbound->TryPush(NACK(kSSRC, seqs(m * 32, 32)));
  ASSERT_TRUE(WaitUntil([&] { return tun_->Counters().Retransmits == 60; }));
  // The wait above ends as soon as the count hits 60; running the loop longer gives a 61st
  // retransmit the chance to show itself.
  Settle();
  EXPECT_EQ(tun_->Counters().Retransmits, 60u);  // the bootstrap bucket; the clock stands still
  EXPECT_EQ(tun_->Counters().NackReceived, 3u);
  EXPECT_EQ(tun_->Counters().NackSeqsReceived, 96u);
  // One second refills enough for the 36 that are still queued, 96 less the first 60. They were
  // kept waiting, not dropped.
  t_.clock.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return tun_->Counters().Retransmits == 96; }));
  ASSERT_EQ(t_.toServer.size(), 96u);
  // Retransmits are the stored bytes unchanged and leave in the order they were requested.
  for (int i = 0; i < 96; ++i) ASSERT_EQ(t_.toServer[i], rtp(static_cast<std::uint16_t>(i)));
  EXPECT_TRUE(camera_.Got().empty());  // requests never reach the camera
  const auto rx = Matching(log_, "[NACK] rx ssrc=");
  ASSERT_EQ(rx.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(rx[0].rfind("[NACK] rx ssrc=11223344 seqs=[0 1 2 ", 0), 0u) << rx[0];
  EXPECT_NE(rx[0].find(" 31] enqueued=32 dropped_overflow=0"), std::string::npos) << rx[0];

  // Never stored: counted, nothing sent, the token spent.
  t_.inbound->TryPush(NACK(kSSRC, {5000}));
  // Sequence 1 is cached for kSSRC but not for 0x99, so a lookup has to match the stream as well
  // as the number.
  t_.inbound->TryPush(NACK(0x99, {1}));
  ASSERT_TRUE(WaitUntil([&] { return tun_->Counters().NackEvicted == 2; }));
  EXPECT_EQ(t_.toServer.size(), 96u);
  // The 96 answered and the 2 that missed: a miss is discovered only after the pacer has released
  // the entry.
  EXPECT_EQ(tun_->NackPacer().Stats().Released, 98u);
}

TEST_F(NackTest, MalformedRequestsAreCountedAndOnlyNearMissesReachTheCamera) {
  // The flags say whether the datagram counts as a request, whether it decodes, and whether it is
  // passed on to the camera. The four magic bytes alone decide the first, so a broken body is
  // counted and logged but never forwarded.
  struct Case {
    const char* name;
    Bytes datagram;
    bool nack, decodes, toCamera;
  };
  Bytes zero = NACK(kSSRC, {});
  Bytes badType = NACK(kSSRC, {1});
  // The byte after the four magic bytes is the sub-type, which the helper sets to 1.
  badType[4] = 2;
  Bytes truncated = NACK(kSSRC, {1, 2, 3});
  // The count still says three, but the last sequence number has lost its second byte.
  truncated.pop_back();
  const Case cases[] = {
      {"magic only", B("NCK!"), true, false, false},
      {"zero seqs", zero, true, false, false},
      {"unknown sub-type", badType, true, false, false},
      {"truncated body", truncated, true, false, false},
      {"three bytes of the magic", B("NCK"), false, false, true},
      {"lower case", B("nck!xxxx"), false, false, true},
  };
  std::uint64_t received = 0;
  std::size_t camera = 0;
  for (const auto& c : cases) {
    log_.Clear();
    // Called directly instead of through the queue, so counters and log can be checked at once;
    // only the camera's copy crosses a socket and needs a wait.
    tun_->handleServerDatagram(c.datagram);
    received += c.nack;
    camera += c.toCamera;
    EXPECT_EQ(tun_->Counters().NackReceived, received) << c.name;
    EXPECT_EQ(Matching(log_, "[NACK] rx decode failed: ").size(), c.nack && !c.decodes ? 1u : 0u)
        << c.name;
    ASSERT_TRUE(WaitUntil([&] { return camera_.Got().size() == camera; })) << c.name;
    if (c.toCamera) {
      EXPECT_EQ(camera_.Got().back().bytes, c.datagram) << c.name;
    }
  }
  Settle();
  EXPECT_EQ(camera_.Got().size(), camera);
  EXPECT_EQ(tun_->Counters().NackSeqsReceived, 0u);
  EXPECT_EQ(tun_->RegObserved()->load(), true);
}

TEST_F(RTPTunnelTest, AFullPacerQueueIsReportedPerRequest) {
  // Must come before the first open, which builds the table from this environment.
  t_.env.pacer.QueueCap = 2;
  RTPTunnel* tun = t_.open(5004);  // not connected: nothing drains the queue
  // Sequences 10 and 11 fill the two places and 12 overflows. The single log line for the request
  // reports both figures.
  tun->handleServerDatagram(NACK(kSSRC, {10, 11, 12}));
  EXPECT_EQ(Matching(log_, "[NACK] rx ssrc"),
            (std::vector<std::string>{
                "[NACK] rx ssrc=11223344 seqs=[10 11 12] enqueued=2 dropped_overflow=1"}));
  EXPECT_EQ(tun->NackPacer().Stats().Dropped, 1u);
}

// A flood of requests in the server's queue: the camera's datagrams still go out while the
// queue is being worked through.
TEST_F(NackTest, AFloodOfRequestsDoesNotHoldTheCameraBack) {
  // The capacity exceeds the 5000 requests, so the queue refuses none and the totals at the end
  // add up.
  auto big = std::make_shared<BoundedQueue<Bytes>>(20000);
  ASSERT_TRUE(t_.table().connectRTPTunnel(
      5004,
      [this, big](ByteView d) -> Result<std::size_t> {
        if (!protocol::IsNACK(d) && d.size() > 1 && GetU16(d.data() + 2) == 4242) {
          // Takes the backlog at the moment the camera's datagram leaves; a value above zero means
          // it went out ahead of requests that were already queued.
          queuedAtForward_ = static_cast<long>(big->Size());
        }
        t_.toServer.emplace_back(d.begin(), d.end());
        return d.size();
      },
      big, nullptr));
  clilog::CaptureSink quiet;
  // Nothing is cached for this SSRC, so the requests cause work but no retransmits. The start
  // wraps to 0 at i = 1875, since 1875 * 32 = 60000, which keeps sequences below 60000.
  for (int i = 0; i < 5000; ++i) big->TryPush(NACK(0x77, seqs(i * 32 % 60000, 32)));
  ASSERT_TRUE(camera_.SendTo(rtp(4242), tun_->ListenPort()));
  ASSERT_TRUE(WaitUntil([&] { return tun_->Counters().NackReceived == 5000; }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return queuedAtForward_ >= 0; }));
  EXPECT_GT(queuedAtForward_, 0) << "the camera's datagram waited for the whole flood";
  const pacerStats st = tun_->NackPacer().Stats();
  // Each of the 160000 requested sequences is either queued or dropped at the pacer, with none
  // lost uncounted.
  EXPECT_EQ(st.Enqueued + st.Dropped, 5000u * 32);
  EXPECT_GT(st.Dropped, 0u);
}

TEST_F(RTPTunnelTest, ReturnDatagramsGoToTheLastSourceAndOnlyTheCameraIsHeard) {
  UDPPeer configured, moved, foreign(QHostAddress("127.0.0.2"));
  ASSERT_TRUE(foreign.Bound());
  // Keyed by the configured peer's port, as an RTSP session keys by the ground station's port.
  RTPTunnel* tun = t_.open(configured.Port());
  ASSERT_TRUE(t_.connect(configured.Port()));

  // Before the camera has sent anything: the drone RTSP host on the tunnel's port.
  t_.inbound->TryPush(B("r1"));
  ASSERT_TRUE(WaitUntil([&] { return configured.Got().size() == 1; }));
  EXPECT_EQ(configured.Got()[0].bytes, B("r1"));
  // Replies leave from the listening socket, so the camera sees them come from the same port it
  // sends to.
  EXPECT_EQ(configured.Got()[0].fromPort, tun->ListenPort());

  // Same host but a different source port: it is accepted as the camera, and the return path moves
  // to it.
  ASSERT_TRUE(moved.SendTo(rtp(1), tun->ListenPort()));
  ASSERT_TRUE(WaitUntil([&] { return t_.toServer.size() == 1; }));
  t_.inbound->TryPush(B("r2"));
  ASSERT_TRUE(WaitUntil([&] { return moved.Got().size() == 1; }));
  EXPECT_EQ(moved.Got()[0].bytes, B("r2"));

  // Another host: dropped and counted; it neither feeds the tunnel nor moves the way back.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(foreign.SendTo(rtp(2), tun->ListenPort()));
  ASSERT_TRUE(WaitUntil([&] { return tun->Counters().ForeignDrops == 3; }));
  EXPECT_EQ(t_.toServer.size(), 1u);
  EXPECT_EQ(tun->Counters().Packets, 1u);
  // Three drops leave a single warning, so a persistent foreign sender does not fill the log.
  EXPECT_EQ(Matching(log_, "WARN: [RTP] dropped datagram from 127.0.0.2:").size(), 1u);
  t_.inbound->TryPush(B("r3"));
  ASSERT_TRUE(WaitUntil([&] { return moved.Got().size() == 2; }));
  EXPECT_TRUE(foreign.Got().empty());
  EXPECT_EQ(configured.Got().size(), 1u);
  // Exactly r1, r2 and r3; foreign datagrams do not affect this count.
  EXPECT_EQ(tun->Counters().ToCamera, 3u);
}

// Without a camera address the first sender holds the tunnel until it has been silent.
TEST(RTPTunnelSender, WithoutACameraHostTheFirstSenderHoldsTheTunnelUntilIdle) {
  // Empty, a host name and text that is no address all leave the tunnel without a camera IP to
  // compare senders with, and all three must behave alike.
  for (const std::string drone : {"", "camera.local:554", "not an address"}) {
    clilog::CaptureSink log;
    RTPTable t(drone);
    RTPTunnel* tun = t.open(6000);
    ASSERT_TRUE(t.connect(6000));
    UDPPeer a, b(QHostAddress("127.0.0.2"));
    ASSERT_TRUE(b.Bound());
    tun->handleServerDatagram(B("nowhere"));  // no host to return to yet
    EXPECT_EQ(tun->Counters().ReturnDrops, 1u) << drone;

    ASSERT_TRUE(a.SendTo(rtp(1), tun->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return tun->Counters().Packets == 1; }));
    ASSERT_TRUE(b.SendTo(rtp(2), tun->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return tun->Counters().ForeignDrops == 1; })) << drone;
    // Silence of exactly the limit still keeps the first sender in place; only the extra
    // nanosecond further down lets the second one take over.
    t.clock.Advance(kRTPSenderIdle);
    // This dropped datagram must not count as activity. If it renewed the holder's time, the
    // takeover one nanosecond later would fail.
    ASSERT_TRUE(b.SendTo(rtp(3), tun->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return tun->Counters().ForeignDrops == 2; })) << drone;
    t.clock.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(b.SendTo(rtp(4), tun->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return tun->Counters().Packets == 2; })) << drone;
    // The former holder is now the foreign one, since a takeover replaces the sender and does not
    // add a second.
    ASSERT_TRUE(a.SendTo(rtp(5), tun->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return tun->Counters().ForeignDrops == 3; })) << drone;
    EXPECT_EQ(t.toServer, (std::vector<Bytes>{rtp(1), rtp(4)})) << drone;
  }
}

TEST_F(RTPTunnelTest, IdleSweepUsesTheSteadyClock) {
  RTPTunnel* never = t_.open(6001);
  RTPTunnel* fed = t_.open(6002);
  RTPTunnel* sink = t_.open(6003);
  t_.table().markSink(6003);
  ASSERT_TRUE(never && fed && sink);
  UDPPeer camera;
  // The clock has not moved since the tunnels were opened, so creation and this packet share one
  // instant and both idle times run from the same start.
  ASSERT_TRUE(camera.SendTo(rtp(1), fed->ListenPort()));
  ASSERT_TRUE(WaitUntil([&] { return fed->Counters().Packets == 1; }));

  // The wall clock jumps a day both ways: no live tunnel goes.
  const std::int64_t wall = t_.clock.WallNanos();
  t_.clock.SetWallNanos(wall + 86400'000'000'000LL);
  t_.table().rtpIdleSweep(t_.clock.Now());
  t_.clock.SetWallNanos(wall - 86400'000'000'000LL);
  t_.table().rtpIdleSweep(t_.clock.Now());
  EXPECT_EQ(t_.table().tunnels().size(), 3u);

  t_.clock.Advance(seconds(29));
  t_.table().rtpIdleSweep(t_.clock.Now());
  EXPECT_TRUE(t_.table().hasRTPTunnel(6001));
  t_.clock.Advance(seconds(1));  // created 30 s ago, never fed: gone; fed exactly 30 s ago: kept
  t_.table().rtpIdleSweep(t_.clock.Now());
  EXPECT_FALSE(t_.table().hasRTPTunnel(6001));
  EXPECT_TRUE(t_.table().hasRTPTunnel(6002));
  EXPECT_EQ(Matching(log_, "Idle-GC'd"),
            (std::vector<std::string>{
                "[RTP] Idle-GC'd tunnel gcsPort=6001 (no packets for >30s; qib-1ilv)"}));
  // The sweep takes the entry out of the table before the tunnel's own cleanup fires, so the
  // cleanup finds nothing and says so. This line is expected on an idle removal.
  EXPECT_EQ(Matching(log_, "[RTP] Cleanup fired for gcsPort=6001 but entry was missing/mismatched (ok=false)")
                .size(),
            1u);
  // Brings the fed tunnel to 30 s + 1 ns since its packet, just past the point where it was still
  // kept.
  t_.clock.Advance(std::chrono::nanoseconds(1));
  t_.table().rtpIdleSweep(t_.clock.Now());
  EXPECT_FALSE(t_.table().hasRTPTunnel(6002));
  t_.clock.Advance(std::chrono::hours(1));
  t_.table().rtpIdleSweep(t_.clock.Now());
  EXPECT_TRUE(t_.table().hasRTPTunnel(6003));
}

// The camera pull's tunnel is held for the generation: a camera outage of any length leaves it.
TEST_F(RTPTunnelTest, AKeptTunnelOutlivesAnyOutage) {
  RTPTunnel* kept = t_.open(6011);
  // An unmarked twin of the same age; its removal proves that the sweep would have taken the kept
  // one too.
  RTPTunnel* other = t_.open(6012);
  ASSERT_TRUE(kept && other);
  t_.table().markKept(6011);
  t_.clock.Advance(std::chrono::hours(1));
  t_.table().rtpIdleSweep(t_.clock.Now());
  EXPECT_TRUE(t_.table().hasRTPTunnel(6011));
  EXPECT_FALSE(t_.table().hasRTPTunnel(6012));
}

TEST_F(RTPTunnelTest, TheSweepRunsOnItsTimer) {
  // The interval is real time while idleness is measured on the fake clock, so the test needs both
  // a short timer and a clock jump.
  t_.env.sweepInterval = milliseconds(10);
  t_.open(6001);
  t_.table().rtpIdleCleanupLoop();
  t_.clock.Advance(seconds(31));
  EXPECT_TRUE(WaitUntil([&] { return !t_.table().hasRTPTunnel(6001); }));
}

TEST_F(RTPTunnelTest, ARefusalRemovesTheNamedTunnel) {
  struct Case {
    std::uint8_t reason;
    const char* text;
  };
  // Code 9 stands for a code without a text of its own, which is logged as "unknown" and still
  // removes the tunnel.
  const Case cases[] = {{1, "client not connected"},
                        {2, "server ports exhausted"},
                        {3, "duplicate request"},
                        {9, "unknown"}};
  int port = 7000;
  for (const auto& c : cases) {
    log_.Clear();
    RTPTunnel* tun = t_.open(++port);
    // Id and port are copied now because the refusal destroys the tunnel and leaves its pointer
    // dangling.
    const auto id = tun->RequestID();
    const quint16 listen = tun->ListenPort();
    Bytes payload;
    // The payload is the two-byte request id, high byte first, followed by one reason byte.
    AppendU16(payload, id);
    payload.push_back(c.reason);
    t_.table().handleRequestTunnelNACK(payload);
    EXPECT_FALSE(t_.table().hasRTPTunnel(port)) << c.text;
    EXPECT_EQ(Matching(log_, "[RTP] Tunnel request rejected"),
              (std::vector<std::string>{"[RTP] Tunnel request rejected: reqID=" +
                                        std::to_string(id) + " port=" + std::to_string(port) +
                                        " reason=" + c.text}));
    QUdpSocket rebind;  // the listener is closed
    EXPECT_TRUE(rebind.bind(QHostAddress(QHostAddress::LocalHost), listen)) << c.text;
  }
  t_.open(7100);
  log_.Clear();
  // 0x1234 is 4660, an id that was never issued. The refusal is logged with port 0 and removes
  // nothing.
  t_.table().handleRequestTunnelNACK(Bytes{0x12, 0x34, 1});
  EXPECT_EQ(Matching(log_, "rejected"),
            (std::vector<std::string>{
                "[RTP] Tunnel request rejected: reqID=4660 port=0 reason=client not connected"}));
  EXPECT_TRUE(t_.table().hasRTPTunnel(7100));
  // Two bytes hold the id but no reason, so the payload is rejected as invalid.
  t_.table().handleRequestTunnelNACK(Bytes{0, 5});
  EXPECT_EQ(Matching(log_, "Invalid REQUEST_TUNNEL_NACK: ").size(), 1u);
}

TEST_F(RTPTunnelTest, TheEndOfTheRequestersScopeRemovesItsTunnels) {
  // A child of the generation's scope stands for one requester: cancelling it ends only the
  // tunnels opened under it.
  ScopePtr rtsp = t_.generation->NewChild();
  RTPTunnel* tun = t_.open(8000, rtsp);
  t_.open(8002);
  const quint16 listen = tun->ListenPort();
  rtsp->Cancel();
  // No event loop runs in between, so removal and the closing of the socket happen within the
  // cancel call itself.
  EXPECT_FALSE(t_.table().hasRTPTunnel(8000));
  EXPECT_TRUE(t_.table().hasRTPTunnel(8002));
  EXPECT_EQ(Matching(log_, "[RTP] Cleaned up tunnel gcsPort=8000 on parent-ctx cancel (qib-1ilv)")
                .size(),
            1u);
  QUdpSocket rebind;
  EXPECT_TRUE(rebind.bind(QHostAddress(QHostAddress::LocalHost), listen));
  // The tunnel opened without a parent falls back on the generation, whose end empties the table.
  t_.generation->Cancel();
  EXPECT_TRUE(t_.table().tunnels().empty());
}

TEST_F(RTPTunnelTest, ALaterOpenRepointsSenderAndQueue) {
  RTPTunnel* tun = t_.open(5004);
  ASSERT_TRUE(t_.connect(5004));
  std::vector<Bytes> second;
  auto q2 = std::make_shared<BoundedQueue<Bytes>>(16);
  // Connecting again is not an error. It replaces sender and queue on the same tunnel, which keeps
  // its listener and cache.
  ASSERT_TRUE(t_.table().connectRTPTunnel(
      5004,
      [&](ByteView d) -> Result<std::size_t> {
        second.emplace_back(d.begin(), d.end());
        return d.size();
      },
      q2, nullptr));
  UDPPeer camera;
  ASSERT_TRUE(camera.SendTo(rtp(1), tun->ListenPort()));
  ASSERT_TRUE(WaitUntil([&] { return second.size() == 1; }));
  q2->TryPush(NACK(kSSRC, {1}));
  ASSERT_TRUE(WaitUntil([&] { return tun->Counters().Retransmits == 1; }));
  // The original and its retransmit are identical bytes, and both went through the second sender.
  EXPECT_EQ(second, (std::vector<Bytes>{rtp(1), rtp(1)}));
  EXPECT_TRUE(t_.toServer.empty());
  // The old queue is no longer read.
  t_.inbound->TryPush(NACK(kSSRC, {1}));
  // Gives the abandoned queue time to be read by mistake; the count must stay at the one request
  // that came through the new queue.
  Settle();
  EXPECT_EQ(tun->Counters().NackReceived, 1u);
}

}  // namespace
}  // namespace quibo::proxyrun::rtp_tunnel_test
