/*
 * Tests the UDP relay by itself over loopback sockets, together with the rule that picks MAVLink
 * targets and the errors of a failed construction. A recording callback takes the place of the
 * server connection: what a peer sends to the listener ends up there, and what a test pushes into
 * the queue goes out to the drone. A sender and queue may be attached before or after Start, and
 * attached again later. The fake clock governs the limit on repeated log lines, while heartbeats
 * tick in real time.
 */
#include <gtest/gtest.h>

#include <QUdpSocket>
#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "clilog/clilog.h"
#include "mavlink/heartbeat.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/udprelay.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::proxyrun::udprelay_test {
namespace {

using testsupport::FreeUDPPort;
using testsupport::UDPPeer;
using testsupport::WaitUntil;
using std::chrono::milliseconds;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The verbose log switch on for one scope.
struct VerboseLog {
  VerboseLog() { clilog::Verbose = true; }
  ~VerboseLog() { clilog::Verbose = false; }
};

std::string local(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

// Returns whole messages in logged order, so a test can check exact wording, number and sequence
// with one comparison.
std::vector<std::string> matching(const clilog::CaptureSink& log, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& m : log.Messages()) {
    if (m.find(part) != std::string::npos) out.push_back(m);
  }
  return out;
}

// Runs the loop for a few periods so that something that should not happen had its chance.
void settle(int ms = 50) {
  // The condition is never true, so this always uses up the full time; the result says nothing and
  // is ignored.
  WaitUntil([] { return false; }, ms);
}

TEST(UDPTunnelKind, MavlinkOrPlainForward) {
  struct Case {
    std::string target, drone;
    bool mavlink;
  };
  const Case cases[] = {
      {"10.0.0.5:14550", "10.0.0.9:5760", true},   // the MAVLink port, whatever the drone
      {"[fd00::5]:14550", "", true},
      {"10.0.0.5:145501", "", true},  // "14550" anywhere in the text
      {"10.0.0.5:14551", "10.0.0.5:14551", true},  // exactly the drone address
      {"10.0.0.5:14551", "10.0.0.5:14552", false},
      {"10.0.0.5:14551", "10.0.0.5", false},
      {"10.0.0.5:1455", "", false},
      {"", "", true},  // no drone address configured: an empty target equals it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMavlinkTarget(c.target, c.drone), c.mavlink) << c.target << " / " << c.drone;
  }
}

TEST(NewUDPRelay, ErrorsNameTheFailingStep) {
  UDPPeer taken;  // holds a port on 127.0.0.1
  struct Case {
    std::string listen, drone, prefix;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "drone.local:14550",
       "resolve drone address: lookup drone.local: not an IP address"},
      {"127.0.0.1:0", "10.0.0.5", "resolve drone address: address 10.0.0.5: missing port"},
      {"127.0.0.1:0", "10.0.0.5:99999", "resolve drone address: address 10.0.0.5:99999: invalid port"},
      {"14550", "10.0.0.5:14550", "resolve listen address: address 14550: missing port"},
      // The drone address is checked first.
      {"14550", "bad", "resolve drone address: "},
      // A listener never shares its port.
      {local(taken.Port()), "10.0.0.5:14550", "listen: listen udp " + local(taken.Port()) + ": "},
  };
  for (const auto& c : cases) {
    auto r = NewUDPRelay(Scope::NewRoot(), "MAVLink", c.listen, c.drone, nullptr);
    ASSERT_FALSE(r) << c.listen << " " << c.drone;
    // rfind with position 0 tests for a prefix. The listen error ends in text from the system,
    // which differs between platforms and is left open.
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
}

class UDPRelayTest : public ::testing::Test {
 protected:
  // Uses the fake clock unless the test brings its own. ASSERT cannot be used in a function that
  // returns a value, so a failure is recorded with EXPECT and the caller gets null.
  UDPRelayPtr relay(const std::string& listen, const std::string& drone, UDPRelayOptions opts = {}) {
    if (!opts.clock) opts.clock = &clock_;
    auto r = NewUDPRelay(scope_, "MAVLink", listen, drone, nullptr, opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? std::move(*r) : nullptr;
  }
  // A sender that records and answers with result_.
  ServerSender recorder() {
    // Looks at result_ on each call, so a test can change the outcome after attaching. A datagram
    // is recorded even when the answer is an error.
    return [this](ByteView d) -> Result<void> {
      toServer_.emplace_back(d.begin(), d.end());
      return result_;
    };
  }

  // Closes any relay that is still open while the members its sender writes to are alive.
  ~UDPRelayTest() override { scope_->Cancel(); }

  FakeClock clock_;
  ScopePtr scope_ = Scope::NewRoot();
  clilog::CaptureSink log_;
  std::vector<Bytes> toServer_;
  // Starts out as success; a test assigns an error to make the sender fail.
  Result<void> result_;
  // Shared with the relay: the test pushes as the tunnel would, and the relay takes out.
  InboundQueue queue_ = std::make_shared<BoundedQueue<Bytes>>(kTunnelQueueCapacity);
};

TEST_F(UDPRelayTest, EverySourceIsForwardedAndOnlyTheDroneIPMovesTheWayBack) {
  UDPPeer configured, moved, foreign(QHostAddress("127.0.0.2"));
  ASSERT_TRUE(foreign.Bound());
  auto r = relay("127.0.0.1:0", local(configured.Port()));
  r->SetServerSender(recorder(), queue_);
  r->Start();
  // The configured address is not reported here: droneAddr shows where the drone was last heard
  // from, and it has not spoken yet.
  EXPECT_EQ(r->Stats().droneAddr, "<none>");

  // Before the drone has spoken, server datagrams go to the configured address.
  queue_->TryPush(B("s1"));
  ASSERT_TRUE(WaitUntil([&] { return configured.Got().size() == 1; }));
  EXPECT_EQ(configured.Got()[0].fromPort, r->LocalPort());

  // Same IP, another port: forwarded, and the way back moves there.
  moved.SendTo(B("d1"), r->LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return toServer_.size() == 1; }));
  EXPECT_EQ(toServer_[0], B("d1"));
  EXPECT_EQ(r->Stats().droneAddr, local(moved.Port()));
  // Pushed only after "d1" was seen, because the way back moves when that datagram is read.
  queue_->TryPush(B("s2"));
  ASSERT_TRUE(WaitUntil([&] { return moved.Got().size() == 1; }));
  EXPECT_EQ(moved.Got()[0].bytes, B("s2"));

  // Other sources (another IP, from two ports): forwarded and counted, each source's first
  // datagram logged once, the way back unchanged.
  UDPPeer foreign2(QHostAddress("127.0.0.2"));
  ASSERT_TRUE(foreign2.Bound());
  for (int i = 0; i < 100; ++i) foreign.SendTo(B("x" + std::to_string(i)), r->LocalPort());
  foreign2.SendTo(B("y"), r->LocalPort());
  // One datagram from the drone, 100 from the first foreign socket and one from the second.
  ASSERT_TRUE(WaitUntil([&] { return toServer_.size() == 102; }));
  EXPECT_EQ(toServer_[1], B("x0"));
  EXPECT_EQ(toServer_[100], B("x99"));
  EXPECT_EQ(toServer_[101], B("y"));
  EXPECT_EQ(r->Counters().otherSourceDatagrams, 101u);
  const auto line = [](const UDPPeer& p) {
    return "MAVLink: forwarding datagrams from 127.0.0.2:" + std::to_string(p.Port()) +
           " too — not the drone 127.0.0.1, replies stay with the drone";
  };
  // The hundred datagrams of one socket give a single line, and the second socket gets its own
  // though the IP is the same: sources are told apart by IP and port.
  EXPECT_EQ(matching(log_, "MAVLink: forwarding datagrams from"),
            (std::vector<std::string>{line(foreign), line(foreign2)}));
  EXPECT_TRUE(matching(log_, "WARN:").empty());
  queue_->TryPush(B("s3"));
  ASSERT_TRUE(WaitUntil([&] { return moved.Got().size() == 2; }));
  EXPECT_EQ(r->Stats().droneAddr, local(moved.Port()));
  // Still only "s1": once the drone had spoken from another port, the configured address got no
  // more server data.
  EXPECT_EQ(configured.Got().size(), 1u);
  EXPECT_TRUE(foreign.Got().empty());

  const auto s = r->Stats();
  EXPECT_EQ(s.toServer, 102u);
  EXPECT_EQ(s.fromServer, 3u);
  const auto c = r->Counters();
  EXPECT_EQ(c.listenReads, 102u);
  EXPECT_EQ(c.serverReads, 3u);
  EXPECT_EQ(c.listenReadTimeouts, 0u);
  EXPECT_TRUE(r->RegObserved()->load());
}

TEST_F(UDPRelayTest, WithoutADroneIPEverySourceIsTheDrone) {
  UDPPeer a, other(QHostAddress("127.0.0.2"));
  ASSERT_TRUE(other.Bound());
  auto r = relay("127.0.0.1:0", "0.0.0.0:" + std::to_string(a.Port()));
  r->SetServerSender(recorder(), queue_);
  r->Start();
  other.SendTo(B("d1"), r->LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return toServer_.size() == 1; }));
  EXPECT_EQ(r->Stats().droneAddr, "127.0.0.2:" + std::to_string(other.Port()));
  queue_->TryPush(B("s1"));
  ASSERT_TRUE(WaitUntil([&] { return other.Got().size() == 1; }));
  EXPECT_EQ(r->Counters().otherSourceDatagrams, 0u);
}

TEST_F(UDPRelayTest, HeartbeatsGoToTheConfiguredDroneWithAWrappingSequence) {
  UDPPeer drone, moved;
  UDPRelayOptions opts;
  opts.heartbeat = milliseconds(2);
  auto r = relay("127.0.0.1:0", local(drone.Port()), opts);
  r->SetServerSender(recorder(), queue_);
  r->Start();
  EXPECT_EQ(matching(log_, "starting heartbeat"),
            std::vector<std::string>{"MAVLink: starting heartbeat sender to " + local(drone.Port())});
  moved.SendTo(B("d1"), r->LocalPort());  // moves the return address, not the heartbeats
  // 258 heartbeats cover all 256 sequence values and two more after the wrap. At 2 ms each they
  // need about half a second, far below the limit of 20 seconds.
  ASSERT_TRUE(WaitUntil([&] { return drone.Got().size() >= 258; }, 20000));
  for (std::size_t i = 0; i < 258; ++i) {
    const auto seq = static_cast<std::uint8_t>((i + 1) & 0xFF);  // 1, 2, ... 255, 0, 1, 2
    ASSERT_EQ(drone.Got()[i].bytes, mavlink::GCSHeartbeat(seq)) << "heartbeat #" << i + 1;
  }
  // Byte 4 of the frame carries the sequence, which is back at 0 after 255.
  EXPECT_EQ(drone.Got()[255].bytes[4], 0);  // the 256th
  EXPECT_TRUE(moved.Got().empty());
  EXPECT_EQ(r->Stats().droneAddr, local(moved.Port()));
  const auto c = r->Counters();
  EXPECT_GE(c.heartbeatsSent, 258u);
  // No server data was queued, so heartbeats are the only thing written through the listener and
  // the two counts must agree.
  EXPECT_EQ(c.listenWrites, c.heartbeatsSent);
}

// A session without a drone sends no heartbeats and logs no send errors at each tick.
TEST_F(UDPRelayTest, NoDroneNoHeartbeats) {
  UDPRelayOptions opts;
  opts.heartbeat = milliseconds(1);
  auto r = relay("127.0.0.1:0", "", opts);
  ASSERT_TRUE(r);
  r->SetServerSender(recorder(), queue_);
  r->Start();
  UDPPeer gcs;
  gcs.SendTo(B("d1"), r->LocalPort());  // datagrams still flow
  ASSERT_TRUE(WaitUntil([&] { return !toServer_.empty(); }, 20000));
  settle();  // fifty heartbeat periods
  EXPECT_EQ(r->Counters().heartbeatsSent, 0u);
  // Neither the starting line nor the skipped line may appear when there is no drone.
  EXPECT_TRUE(matching(log_, "heartbeat").empty());
}

TEST_F(UDPRelayTest, LoopbackToOwnListenerSkipsHeartbeats) {
  // Every row listens on this same port, so the relay of one row must have let go of it before the
  // next is built.
  const quint16 p = FreeUDPPort();
  const std::string ps = std::to_string(p);
  struct Case {
    std::string listen, drone;
    bool loops;
    std::string line;  // the heartbeat line logged at Start
  };
  const std::string tail = " (misconfiguration or proxy/drone co-located)";
  const std::string skip = "MAVLink: heartbeat SKIPPED — drone ";
  // A loop needs both the listener's port and an address the listener covers. Port p + 1 on the
  // same host is no loop, nor is port p on 10.0.0.5. The log shows resolved addresses: ":p"
  // appears as "[::]:p" and "localhost" as 127.0.0.1.
  const Case cases[] = {
      {":" + ps, local(p), true, skip + local(p) + " loops back to own listener [::]:" + ps + tail},
      {local(p), local(p), true, skip + local(p) + " loops back to own listener " + local(p) + tail},
      {"[::]:" + ps, "localhost:" + ps, true,
       skip + local(p) + " loops back to own listener [::]:" + ps + tail},
      {":" + ps, local(p + 1), false, "MAVLink: starting heartbeat sender to " + local(p + 1)},
      {local(p), "10.0.0.5:" + ps, false, ""},
      {":" + ps, "10.0.0.5:" + ps, false, ""},
      {local(p), "", false, ""},
  };
  UDPRelayOptions opts;
  opts.heartbeat = milliseconds(2);
  for (const auto& c : cases) {
    auto r = relay(c.listen, c.drone, opts);
    ASSERT_TRUE(r) << c.listen;
    EXPECT_EQ(r->isLoopbackTarget(), c.loops) << c.listen << " " << c.drone;
    // These rows check the classification alone. Their relays are never started, so nothing is
    // sent to 10.0.0.5.
    if (c.line.empty()) continue;
    // Cleared per row, so the comparison at the end sees only the line from this Start.
    log_.Clear();
    r->Start();
    if (c.loops) {
      // 50 ms are 25 heartbeat periods, enough for an unwanted one to show up.
      settle();
      EXPECT_EQ(r->Counters().heartbeatsSent, 0u) << c.listen;
    } else {
      EXPECT_TRUE(WaitUntil([&] { return r->Counters().heartbeatsSent > 0; })) << c.listen;
    }
    EXPECT_EQ(matching(log_, "heartbeat"), std::vector<std::string>{c.line}) << c.listen;
  }
}

TEST_F(UDPRelayTest, ServerSideFailuresAreCountedAndLoggedSparingly) {
  UDPPeer drone;
  UDPRelayOptions opts;
  opts.closed_log = milliseconds(5000);
  auto r = relay("127.0.0.1:0", local(drone.Port()), opts);
  r->Start();
  std::uint64_t reads = 0;
  // Adds n to a running total and waits until the relay has read exactly that many, so the
  // counters checked afterwards cover the whole batch.
  auto sendFromDrone = [&](int n) {
    for (int i = 0; i < n; ++i) drone.SendTo(B("d"), r->LocalPort());
    reads += static_cast<std::uint64_t>(n);
    ASSERT_TRUE(WaitUntil([&] { return r->Counters().listenReads == reads; }));
  };

  // No tunnel yet: dropped, one line for the whole run.
  sendFromDrone(3);
  // The relay reads from its listener even without a sender; these datagrams are counted as drops
  // and not kept for later.
  EXPECT_EQ(r->Counters().serverNilDrops, 3u);
  EXPECT_EQ(matching(log_, "No server"),
            std::vector<std::string>{"MAVLink: No server connection yet, waiting..."});

  // The control socket is closed: every loss counted, one line per closed_log at most.
  r->SetServerSender(recorder(), queue_);
  result_ = Error(ErrTunnelDataNotDialed);
  const std::string closed = "MAVLink: Server connection closed, waiting for new one";
  sendFromDrone(4);
  // The fake clock stands still during the four losses, so only the first one is logged.
  EXPECT_EQ(matching(log_, "closed").size(), 1u);
  clock_.Advance(milliseconds(5000));  // not more than the period yet
  sendFromDrone(1);
  EXPECT_EQ(matching(log_, "closed").size(), 1u);
  clock_.Advance(milliseconds(1));
  // Now 5001 ms after the first line, which is more than the period. The first loss is logged and
  // starts a new period, so the second stays silent.
  sendFromDrone(2);
  EXPECT_EQ(matching(log_, "closed"), (std::vector<std::string>{closed, closed}));
  // The losses so far are 4 + 1 + 2, whether logged or not.
  EXPECT_EQ(r->Counters().serverWriteErrors, 7u);

  // A success clears the timer: the next closed error is logged at once.
  result_ = {};
  sendFromDrone(1);
  result_ = Error(ErrTunnelDataNotDialed);
  sendFromDrone(1);
  // The clock has not moved since the second line, so it is the success in between that lets the
  // third one through.
  EXPECT_EQ(matching(log_, "closed").size(), 3u);

  // Any other failure is logged every time.
  result_ = Error::New("write udp: no buffer space available");
  sendFromDrone(2);
  EXPECT_EQ(matching(log_, "Write to server error"),
            (std::vector<std::string>(
                2, "MAVLink: Write to server error: write udp: no buffer space available")));
  const auto c = r->Counters();
  // The seven from before, one after the success and two with the other error.
  EXPECT_EQ(c.serverWriteErrors, 10u);
  EXPECT_EQ(c.serverWrites, 1u);
  EXPECT_EQ(r->Stats().toServer, 1u);
  EXPECT_EQ(matching(log_, "No server").size(), 1u);
}

TEST_F(UDPRelayTest, ReattachReplacesSenderAndQueue) {
  UDPPeer drone;
  auto r = relay("127.0.0.1:0", local(drone.Port()));
  std::vector<Bytes> second;
  auto oldQueue = queue_;
  r->SetServerSender(recorder(), oldQueue);
  r->Start();
  auto newQueue = std::make_shared<BoundedQueue<Bytes>>(kTunnelQueueCapacity);
  // Already waiting when the queue is attached, so attaching has to deliver it without a further
  // push as a signal.
  newQueue->TryPush(B("queued before attach"));
  r->SetServerSender(
      [&](ByteView d) -> Result<void> {
        second.emplace_back(d.begin(), d.end());
        return {};
      },
      newQueue);
  // Goes into the replaced queue and must stay there; the size check below finds it again.
  oldQueue->TryPush(B("old"));
  newQueue->TryPush(B("new"));
  drone.SendTo(B("up"), r->LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return drone.Got().size() == 2 && second.size() == 1; }));
  EXPECT_EQ(drone.Payloads(), (std::vector<Bytes>{B("queued before attach"), B("new")}));
  EXPECT_EQ(oldQueue->Size(), 1u);  // the old tunnel's queue is no longer read
  // "up" went to the new sender alone; the recorder attached first was not called any more.
  EXPECT_TRUE(toServer_.empty());
}

TEST_F(UDPRelayTest, PausedDrainLeavesTheQueueFull) {
  UDPPeer drone;
  auto r = relay("127.0.0.1:0", local(drone.Port()));
  r->SetServerSender(recorder(), queue_);
  r->Start();
  PauseTunnelDrainForTest(true);
  // Each datagram carries its index, so the comparison at the end shows that the order survived
  // the pause.
  for (int i = 0; i < 3; ++i) queue_->TryPush(Bytes{static_cast<std::uint8_t>(i)});
  settle();
  EXPECT_EQ(queue_->Size(), 3u);
  EXPECT_TRUE(drone.Got().empty());
  PauseTunnelDrainForTest(false);  // no further push needed
  ASSERT_TRUE(WaitUntil([&] { return drone.Got().size() == 3; }));
  EXPECT_EQ(drone.Payloads(), (std::vector<Bytes>{Bytes{0}, Bytes{1}, Bytes{2}}));
}

TEST_F(UDPRelayTest, CloseStopsReadingWritingAndTicking) {
  UDPPeer drone;
  UDPRelayOptions opts;
  opts.heartbeat = milliseconds(2);
  opts.counter_line = milliseconds(2);
  // Held by pointer so that the verbose scope can end in mid-test, once the relay has closed.
  auto verbose = std::make_unique<VerboseLog>();
  auto r = relay("127.0.0.1:0", local(drone.Port()), opts);
  r->SetServerSender(recorder(), queue_);
  r->Start();
  // Both timers must have fired before the close; otherwise finding them silent afterwards would
  // prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return r->Counters().heartbeatsSent >= 2 && !matching(log_, "TICK").empty(); }));
  const quint16 port = r->LocalPort();
  scope_->Cancel();  // the generation ends: the relay closes with it
  verbose.reset();
  // Taken right after the close. Settling then gives 25 heartbeat periods in which this count must
  // not grow.
  const auto c = r->Counters();
  const auto summary = matching(log_, "SUMMARY");
  ASSERT_EQ(summary.size(), 1u);
  // The drone sent nothing, so the read counts are 0. The number of writes depends on how many
  // heartbeats got out, so the comparison stops before it.
  EXPECT_EQ(summary[0].rfind("[MAVLink SUMMARY] listen_reads=0 listen_read_err=0 listen_read_to=0 "
                             "listen_writes=", 0),
            0u);
  // Pushed after the close, so it must stay unread, as serverReads shows below.
  queue_->TryPush(B("late"));
  settle();
  EXPECT_EQ(r->Counters().heartbeatsSent, c.heartbeatsSent);
  EXPECT_EQ(r->Counters().serverReads, 0u);
  UDPPeer rebound(QHostAddress(QHostAddress::LocalHost), port);  // the listener's port is free
  EXPECT_TRUE(rebound.Bound());
  r->Close();  // a repeat does nothing
  EXPECT_EQ(matching(log_, "SUMMARY").size(), 1u);
}

}  // namespace
}  // namespace quibo::proxyrun::udprelay_test
