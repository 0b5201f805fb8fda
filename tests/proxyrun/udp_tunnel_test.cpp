/*
 * Runs a real Proxy against a fake relay server over loopback UDP and checks how UDP tunnels are
 * opened, refused, fed in both directions and closed. A fixture starts the proxy before each of
 * its tests; the test then plays the server by sending envelopes to the proxy's control socket and
 * looks for answers in the server's record of datagrams. The proxy runs on the test thread there,
 * so it makes progress while the test waits in WaitUntil. The last test runs Start on its own
 * thread to see the listen port reused across generations.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_server.h"
#include "support/engine_test_util.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::proxyrun::udp_tunnel_test {
namespace {

using std::chrono::milliseconds;
using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::FakeRelayServer;
using testsupport::FreeUDPPort;
using testsupport::OfType;
using testsupport::UDPPeer;
using testsupport::WaitUntil;

// Goes into the proxy's settings and into the envelopes the tests build, so both sides agree on
// the session.
constexpr std::uint32_t kSession = 0x01020304;
const std::string kKey = "udp-key";

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The verbose log switch on for one scope.
struct VerboseLog {
  // Leaving the scope sets the switch to false whatever it was before, so these scopes must not be
  // nested.
  VerboseLog() { clilog::Verbose = true; }
  ~VerboseLog() { clilog::Verbose = false; }
};
std::string local(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

// Builds the payload of an open request: eight fixed bytes, then the address text. For id 7 and
// "@mavlink" that is 16 bytes, with p[7] = 8. The length has one byte, so an address may have at
// most 255 characters.
Bytes openTunnel(std::uint16_t id, const std::string& addr, std::uint16_t lport = 14550) {
  Bytes p(8 + addr.size());
  PutU16(p.data(), id);
  p[2] = 1;  // UDP connect
  PutU16(p.data() + 3, 40000);
  PutU16(p.data() + 5, lport);
  p[7] = static_cast<std::uint8_t>(addr.size());
  std::copy(addr.begin(), addr.end(), p.begin() + 8);
  return p;
}

// A running generation against the fake server, on the test thread, with a drone socket.
class ProxyUDPTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free listen port. The drone socket is a member and already
  // bound here, so its port can be passed on.
  void SetUp() override { makeProxy("127.0.0.1:0", local(drone_.Port())); }
  ~ProxyUDPTest() override {
    // The pause is set by a free function, not on one proxy. A test that leaves early at a failed
    // ASSERT would otherwise hand a paused drain to the next test.
    PauseTunnelDrainForTest(false);
    session_->Cancel();
  }

  // A test may call this again to replace the proxy from SetUp with other settings. It must do so
  // before sending anything, since fromServer addresses the control socket of the current proxy.
  void makeProxy(const std::string& listen, const std::string& droneAddr,
                 const std::string& mavlinkLog = "none") {
    proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay", kSession,
                                     kKey, listen, droneAddr, "", "", false, clock_, Periods{},
                                     mavlinkLog);
    ASSERT_TRUE(proxy_->Connect());
    proxy_->Run();
  }
  // A control message or tunnel data from the server, through the real control socket.
  void fromServer(std::uint8_t type, std::uint8_t tunnel, const Bytes& payload) {
    // The port is looked up at each call, so this follows a replaced proxy. It needs a connected
    // one, because it dereferences the control socket.
    ASSERT_TRUE(server_.SendTo(BuildFakeEnvelope(type, kSession, tunnel, payload),
                               QHostAddress(QHostAddress::LocalHost), proxy_->control()->localPort()));
  }
  // Runs the loop until the server got what pred looks for.
  bool serverSaw(const std::function<bool(const std::vector<FakeDatagram>&)>& pred) {
    // The predicate gets the whole record since the last Clear, not just new datagrams, so an
    // earlier match ends the wait at once.
    return WaitUntil([&] { return pred(server_.Datagrams()); });
  }
  // A type 2 datagram answers an open request, and its payload starts with the tunnel id.
  // Comparing the id keeps the answers to two tunnels opened together apart.
  bool ready(std::uint16_t id) {
    return serverSaw([id](const auto& all) {
      for (const auto& d : OfType(all, 2)) {
        if (GetU16(d.header.payload.data()) == id) return true;
      }
      return false;
    });
  }
  // Payloads the server received on one tunnel, in the order of its record, so tests can compare
  // content and order in one step.
  std::vector<Bytes> tunnelData(std::uint8_t tunnel) const {
    std::vector<Bytes> out;
    for (const auto& d : OfType(server_.Datagrams(), 48, tunnel)) out.push_back(d.header.payload);
    return out;
  }
  // Counts messages, not occurrences: each find result adds 0 or 1, so a message that holds the
  // text twice still counts once.
  std::size_t logged(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& m : log_.Messages()) n += m.find(part) != std::string::npos;
    return n;
  }

  FakeRelayServer server_;
  FakeClock clock_;
  ScopePtr session_ = Scope::NewRoot();
  clilog::CaptureSink log_;
  UDPPeer drone_;
  // Declared last and so destroyed first, while the server, clock, log sink and drone socket still
  // exist.
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(ProxyUDPTest, MavlinkTunnelCarriesBothWays) {
  fromServer(17, 0, openTunnel(7, "@mavlink"));
  ASSERT_TRUE(ready(7));
  const UDPRelay* relay = proxy_->mavlinkRelay();
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(logged("MAVLink relay started: listening on 127.0.0.1:0, drone at " + local(drone_.Port())),
            1u);
  // The tunnel is registered on the control socket at once.
  ASSERT_TRUE(serverSaw([](const auto& all) { return !OfType(all, 49, 7).empty(); }));
  EXPECT_EQ(OfType(server_.Datagrams(), 49, 7)[0].bytes.size(), 42u);

  const Bytes frame{0xFD, 9, 0, 0, 1, 1, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB, 0xCD};
  // The drone sends to the relay's own port, which the system chose; LocalPort is the way to learn
  // it.
  drone_.SendTo(frame, relay->LocalPort());
  ASSERT_TRUE(serverSaw([](const auto& all) { return !OfType(all, 48, 7).empty(); }));
  EXPECT_EQ(tunnelData(7), std::vector<Bytes>{frame});

  fromServer(48, 7, B("command"));
  ASSERT_TRUE(WaitUntil([&] {
    // Looks for the content among all datagrams, so another one arriving earlier, such as a
    // heartbeat, does no harm.
    for (const auto& d : drone_.Got()) {
      if (d.bytes == B("command")) return true;
    }
    return false;
  }));
  // Read after both directions have been waited for, so each count must already be 1.
  const auto s = relay->Stats();
  EXPECT_EQ(s.toServer, 1u);
  EXPECT_EQ(s.fromServer, 1u);
  EXPECT_EQ(s.droneAddr, local(drone_.Port()));
  EXPECT_TRUE(relay->RegObserved()->load());
  // The frame has 21 bytes, so the bound is 30: the counter has to cover more than the bare
  // payload.
  EXPECT_GE(proxy_->tunnelBytesToServer(), frame.size() + 9);
}

TEST_F(ProxyUDPTest, RelayedFramesReachTheTrafficLogger) {
  makeProxy("127.0.0.1:0", local(drone_.Port()), "Commands");
  fromServer(17, 0, openTunnel(7, "@mavlink"));
  ASSERT_TRUE(ready(7));
  const Bytes heartbeat{0xFD, 9, 0, 0, 1, 1, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB, 0xCD};
  const Bytes commandLong{0xFD, 3, 0, 0, 5, 255, 0, 76, 0, 0, 1, 2, 3, 0, 0};
  // One frame goes up from the drone and the other comes down from the server, so the two expected
  // log lines name opposite directions.
  drone_.SendTo(heartbeat, proxy_->mavlinkRelay()->LocalPort());
  fromServer(48, 7, commandLong);
  ASSERT_TRUE(WaitUntil([&] {
    return logged("[MAV] KERV7->ODAN2 HEARTBEAT sys=1 comp=1") == 1 &&
           logged("[MAV] ODAN2->KERV7 CMD_LONG len=3") == 1;
  }));
}

TEST_F(ProxyUDPTest, TwoMavlinkTunnelsShareOneRelayStartedOnce) {
  fromServer(17, 0, openTunnel(7, "@mavlink"));
  // This target is not the drone's address; port 14550 alone makes it a MAVLink tunnel. It joins
  // the existing relay, which still talks to the configured drone.
  fromServer(17, 0, openTunnel(8, "10.9.9.9:14550"));
  ASSERT_TRUE(ready(7) && ready(8));
  const UDPRelay* relay = proxy_->mavlinkRelay();
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(logged("MAVLink relay started"), 1u);
  ASSERT_TRUE(serverSaw([](const auto& all) {
    return !OfType(all, 49, 7).empty() && !OfType(all, 49, 8).empty();
  }));

  // The relay serves the tunnel attached last, both ways.
  fromServer(48, 7, B("old"));
  fromServer(48, 8, B("new"));
  ASSERT_TRUE(WaitUntil([&] { return !drone_.Got().empty(); }));
  drone_.SendTo(B("up"), relay->LocalPort());
  ASSERT_TRUE(serverSaw([](const auto& all) { return !OfType(all, 48, 8).empty(); }));
  // The exact list also shows that "old", although sent first, was not delivered through the
  // replaced tunnel.
  EXPECT_EQ(drone_.Payloads(), std::vector<Bytes>{B("new")});
  EXPECT_EQ(tunnelData(8), std::vector<Bytes>{B("up")});
  EXPECT_TRUE(tunnelData(7).empty());

  // Closing the tunnel that created the relay leaves the relay running.
  fromServer(18, 0, Bytes{0, 7});
  // The close payload is the tunnel id in two bytes. Waiting for the entry to leave the map makes
  // sure the close was handled before the relay is checked.
  ASSERT_TRUE(WaitUntil([&] { return proxy_->tunnels().count(7) == 0; }));
  // Comparing pointers proves it is the same relay and not a new one started after the close.
  EXPECT_EQ(proxy_->mavlinkRelay(), relay);
  drone_.SendTo(B("still"), relay->LocalPort());
  // "up" was the first datagram on tunnel 8, so "still" makes two.
  ASSERT_TRUE(serverSaw([](const auto& all) { return OfType(all, 48, 8).size() == 2; }));
}

TEST_F(ProxyUDPTest, RelayThatCannotListenIsRefusedAndRetriedByTheNextTunnel) {
  // Held by pointer so that the port can be given back in the middle of the test.
  auto taken = std::make_unique<UDPPeer>();
  const quint16 port = taken->Port();
  makeProxy(local(port), local(drone_.Port()));
  fromServer(17, 0, openTunnel(7, "@mavlink"));
  ASSERT_TRUE(serverSaw([](const auto& all) { return !OfType(all, 3).empty(); }));
  // Stops before the system's own reason, whose wording depends on the platform.
  const std::string err = "create mavlink relay: listen: listen udp " + local(port) + ": ";
  const Bytes p = OfType(server_.Datagrams(), 3)[0].header.payload;
  // Two bytes of tunnel id plus 32 of text. The server gets the message cut to "create mavlink
  // relay: listen: li", while the log line below keeps it whole.
  ASSERT_EQ(p.size(), 34u);
  EXPECT_EQ(std::string(p.begin() + 2, p.end()), err.substr(0, 32));
  EXPECT_EQ(logged("Tunnel 7 failed: " + err), 1u);
  // A failed start must leave no relay behind, or the next tunnel would attach to it instead of
  // trying to listen again.
  EXPECT_EQ(proxy_->mavlinkRelay(), nullptr);

  // Once the port is free, the next MAVLink tunnel creates the relay.
  taken.reset();
  fromServer(17, 0, openTunnel(8, "@mavlink"));
  ASSERT_TRUE(ready(8));
  ASSERT_NE(proxy_->mavlinkRelay(), nullptr);
  EXPECT_EQ(proxy_->mavlinkRelay()->LocalPort(), port);
}

TEST_F(ProxyUDPTest, PlainForwardKeepsGoingAfterARefusal) {
  const quint16 targetPort = FreeUDPPort();
  // The target is neither the drone's address nor on port 14550, so the tunnel gets a forward of
  // its own and no relay is created.
  fromServer(17, 0, openTunnel(4, local(targetPort), 9000));
  ASSERT_TRUE(ready(4));
  EXPECT_EQ(proxy_->mavlinkRelay(), nullptr);
  ASSERT_TRUE(serverSaw([](const auto& all) { return !OfType(all, 49, 4).empty(); }));

  // Nothing listens yet: the kernel refuses, the forward counts it.
  fromServer(48, 4, B("lost"));
  // The refusal comes back only after the datagram has left, so the test waits for the log line
  // instead of expecting it at once.
  ASSERT_TRUE(WaitUntil([&] { return logged("UDP tunnel 4: ") > 0; }));
  EXPECT_EQ(logged("(error #1)"), 1u);

  UDPPeer target(QHostAddress(QHostAddress::LocalHost), targetPort);
  ASSERT_TRUE(target.Bound());
  // A refusal may still be pending on the socket and fail one more write; keep sending.
  int sent = 0;
  // Sends at most one datagram per check and stops after 50, so a forward that no longer works
  // ends in a timeout and not in endless sending.
  ASSERT_TRUE(WaitUntil([&] {
    if (target.Got().empty() && sent < 50) {
      fromServer(48, 4, B("second"));
      ++sent;
    }
    return !target.Got().empty();
  }));
  // Several copies may have arrived, so only the first is compared. "lost" was sent before this
  // socket was bound and cannot be among them.
  EXPECT_EQ(target.Got()[0].bytes, B("second"));

  // And the way back still reads.
  target.SendTo(B("reply"), target.Got()[0].fromPort);
  ASSERT_TRUE(serverSaw([](const auto& all) { return !OfType(all, 48, 4).empty(); }));
  EXPECT_EQ(tunnelData(4), std::vector<Bytes>{B("reply")});
  EXPECT_TRUE(proxy_->tunnels().at(4)->regObserved->load());
}

// A resolver that knows "vm" and "drone-host" as 127.0.0.1 and answers from the loop, as a name
// service would, never while the lookup is asked.
Resolver FakeNames(std::vector<std::string>* asked) {
  return [asked](const std::string& host, ResolveDone done) {
    asked->push_back(host);
    // The timer fires on a later pass of the loop, when the caller's arguments may be gone, so
    // host and done are captured by copy.
    QTimer::singleShot(0, [host, done] {
      if (host == "vm" || host == "drone-host") {
        done(QHostAddress(QHostAddress::LocalHost));
      } else {
        done(Error::New("Host not found"));
      }
    });
  };
}

// Host names among kind-1 targets and in the drone address are looked up; one that does not
// resolve answers TUNNEL_ERROR with the resolver's text.
TEST_F(ProxyUDPTest, HostNamesAreLookedUpWithoutBlocking) {
  struct Case {
    const char* name;
    bool mavlink;     // the name is the drone's address (kind 1 "@mavlink"), else the target's
    std::string host;
    std::string error;  // empty: the tunnel is ready and carries datagrams
  } cases[] = {
      {"forward to a name", false, "vm", ""},
      {"forward to an unknown name", false, "nohost", "lookup nohost: Host not found"},
      {"drone at a name", true, "drone-host", ""},
      {"drone at an unknown name", true, "nodrone",
       "create mavlink relay: resolve drone address: lookup nodrone: Host not found"},
  };
  // Raised before use, so the cases run as tunnels 21 to 24. Separate ids keep their "Tunnel N
  // failed" lines apart in a log that is not cleared between cases, and they fit the one-byte
  // tunnel field of the data envelopes.
  std::uint16_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // Stands for the drone or for the forward's target, depending on the case; both are reached
    // through the looked-up name and this port.
    UDPPeer peer;
    const std::string addr = c.host + ":" + std::to_string(peer.Port());
    makeProxy("127.0.0.1:0", c.mavlink ? addr : local(drone_.Port()));
    std::vector<std::string> asked;
    // Set before the open request is sent, since handling that request is what starts the lookup.
    proxy_->SetResolver(FakeNames(&asked));
    fromServer(17, 0, openTunnel(id, c.mavlink ? "@mavlink" : addr, 9000));
    if (!c.error.empty()) {
      ASSERT_TRUE(serverSaw([&](const auto& all) { return !OfType(all, 3).empty(); }));
      EXPECT_EQ(logged("Tunnel " + std::to_string(id) + " failed: " + c.error), 1u);
      // One entry means that the name was asked for exactly once.
      EXPECT_EQ(asked, std::vector<std::string>{c.host});
      // The wait above accepts a type 3 answer for any tunnel, so one left in the record would
      // satisfy a later case too early.
      server_.Clear();
      continue;
    }
    ASSERT_TRUE(ready(id));
    EXPECT_EQ(asked, std::vector<std::string>{c.host});
    fromServer(48, static_cast<std::uint8_t>(id), B("to-" + c.host));
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& d : peer.Got()) {
        if (d.bytes == B("to-" + c.host)) return true;
      }
      return false;
    }));
    server_.Clear();
  }
}

TEST_F(ProxyUDPTest, PausedDrainShowsBackpressure) {
  fromServer(17, 0, openTunnel(7, "@mavlink"));
  ASSERT_TRUE(ready(7));
  PauseTunnelDrainForTest(true);
  // One more than the queue holds: with the drain paused, the first kTunnelQueueCapacity datagrams
  // fill it and the last one is dropped.
  for (std::size_t i = 0; i < kTunnelQueueCapacity + 1; ++i) fromServer(48, 7, Bytes{1, 2});
  // The byte counter includes the dropped datagram, 2 bytes for each one sent, so reaching this
  // total means that all have been handled.
  ASSERT_TRUE(WaitUntil([&] { return proxy_->tunnelBytesFromServer() == 2 * (kTunnelQueueCapacity + 1); }));
  EXPECT_EQ(proxy_->tunnelBackpressureDrops(), 1u);
  EXPECT_EQ(logged("WARN: tunnel 7 inbound full — dropped 2B on backpressure (drop #1)"), 1u);
  EXPECT_EQ(proxy_->mavlinkRelay()->Counters().serverReads, 0u);
  PauseTunnelDrainForTest(false);
  // After the release the relay reads just what was queued; the dropped datagram does not come
  // back.
  ASSERT_TRUE(WaitUntil(
      [&] { return proxy_->mavlinkRelay()->Counters().serverReads == kTunnelQueueCapacity; }));
}

TEST_F(ProxyUDPTest, CloseStopsRelayAndForwards) {
  UDPPeer target;
  fromServer(17, 0, openTunnel(7, "@mavlink"));
  fromServer(17, 0, openTunnel(4, local(target.Port()), 9000));
  ASSERT_TRUE(ready(7) && ready(4));
  // The forward's local port shows only as the sender of a datagram, so one is passed through to
  // learn it.
  fromServer(48, 4, B("x"));
  ASSERT_TRUE(WaitUntil([&] { return !target.Got().empty(); }));
  const quint16 forwardPort = target.Got()[0].fromPort;
  // Both ports have to be noted before Close, while the sockets are still there.
  const quint16 relayPort = proxy_->mavlinkRelay()->LocalPort();

  {
    VerboseLog verbose;
    proxy_->Close();
  }
  EXPECT_EQ(logged("[MAVLink SUMMARY]"), 1u);
  // Both sockets are closed: their ports can be bound again.
  UDPPeer relayAgain(QHostAddress(QHostAddress::LocalHost), relayPort);
  UDPPeer forwardAgain(QHostAddress(QHostAddress::LocalHost), forwardPort);
  EXPECT_TRUE(relayAgain.Bound());
  EXPECT_TRUE(forwardAgain.Bound());
  proxy_->Close();
  EXPECT_EQ(logged("[MAVLink SUMMARY]"), 1u);
}

// Every generation makes its own relay on the same listen port: the previous one must have let go.
TEST(SessionUDPRelay, EachGenerationListensAgainOnTheSamePort) {
  FakeRelayServer server;
  UDPPeer drone;
  clilog::CaptureSink log;
  // A fixed port instead of 0, so that each generation has to bind the very one its predecessor
  // used.
  const quint16 listenPort = FreeUDPPort();
  // Each registration is acknowledged and gets a MAVLink tunnel; keepalives stay unanswered, so
  // each generation ends in silence and the next one starts.
  server.SetReplyRule([](const FakeDatagram& in) -> std::vector<Bytes> {
    if (in.header.valid && in.header.type == 1) {
      // The acknowledgement comes first and the open request second, so the tunnel is asked for in
      // a registered session.
      return {BuildFakeEnvelope(16, kSession, 0),
              BuildFakeEnvelope(17, kSession, 0, openTunnel(7, "@mavlink"))};
    }
    return {};
  });
  Config cfg;
  cfg.RelayAddr = local(server.Port());
  cfg.SessionID = kSession;
  cfg.APIKey = kKey;
  cfg.MavlinkListen = local(listenPort);
  cfg.DroneMavlink = local(drone.Port());
  // A generation ends about 150 ms after the server falls silent and the next follows 10 ms later.
  // Three relay starts thus take well under a second of the 10 seconds allowed below.
  cfg.periods.keepalive = milliseconds(30);
  cfg.periods.silence = milliseconds(150);
  cfg.periods.reconnect_pause = milliseconds(10);
  cfg.periods.heartbeat = milliseconds(10);
  ScopePtr scope = Scope::NewRoot();
  std::atomic<bool> ok{false};
  // Start returns only after the scope is cancelled, so it needs its own thread. The lambda refers
  // to locals of this test, which must therefore outlive the thread.
  std::unique_ptr<QThread> engine(QThread::create([&] { ok = Start(scope, cfg).has_value(); }));
  engine->start();

  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (const auto& m : log.Messages()) n += m.find(part) != std::string::npos;
    return n;
  };
  // Heartbeats come from the listener of each generation in turn.
  const bool cycled = WaitUntil([&] { return count("MAVLink relay started") >= 3; }, 10000);
  const bool heard = WaitUntil([&] { return !drone.Got().empty(); });
  scope->Cancel();
  engine->wait();
  ASSERT_TRUE(cycled);
  ASSERT_TRUE(heard);
  EXPECT_TRUE(ok);
  // A generation that could not bind the port would have logged "Tunnel 7 failed".
  EXPECT_EQ(count("failed"), 0u);
  // Three relay starts need at least two reconnects in between.
  EXPECT_GE(count("Server timeout, reconnecting..."), 2u);
  for (const auto& d : drone.Got()) EXPECT_EQ(d.fromPort, listenPort);
}

}  // namespace
}  // namespace quibo::proxyrun::udp_tunnel_test
