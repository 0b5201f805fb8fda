/*
 * Feeds single datagrams to the proxy's message handler and checks what it does with them. Most
 * tests call handleDatagram() directly through control(), then look at the tunnel table, the
 * captured log and the datagrams that reached a fake relay server on a real socket. Log lines are
 * compared word for word, so a changed message has to be changed here as well. Since answers
 * travel over UDP, tests either wait for an expected type or send a ping as a marker before they
 * check that nothing else arrived. The last test runs the proxy's own socket reader instead.
 */
#include <QMessageAuthenticationCode>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"

namespace quibo::proxyrun::handlers_test {
namespace {

using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::FakeRelayServer;
using testsupport::OfType;

// Registration messages carry this as the bytes 0A 0B 0C 0D, which the signature check below
// spells out by hand.
constexpr std::uint32_t kSession = 0x0A0B0C0D;
const std::string kKey = "k3y-bytes";

constexpr auto openTunnel = testsupport::OpenTunnelPayload;

// Most significant byte first, as the handlers read tunnel numbers: 7 becomes 00 07.
Bytes u16(std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A generation connected to the fake server; messages are fed to it directly.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay",
                                     kSession, kKey, "", "10.0.0.9:14550", "10.1.1.5:554", "",
                                     false, clock_, Periods{});
    // A constructor cannot use the fatal ASSERT macros, because they return from the enclosing
    // function with a value that constructors do not allow.
    EXPECT_TRUE(proxy_->Connect());
  }
  // Cancels the session while the proxy, log and server still exist. Members are then destroyed in
  // reverse order, so the proxy goes first and the clock and server it was built with outlast it.
  ~HandlerTest() override { session_->Cancel(); }

  void control(std::uint8_t type, const Bytes& payload) {
    // The session number deliberately differs from kSession: these control messages are handled
    // all the same, and answers carry the proxy's own number.
    proxy_->handleDatagram(BuildFakeEnvelope(type, 0x99999999, 0, payload));
  }
  // Datagrams of one type the server got.
  std::vector<FakeDatagram> sentOfType(std::uint8_t type) const {
    return OfType(server_.Datagrams(), type);
  }
  bool logged(const std::string& msg) const { return testsupport::Logged(log_, msg); }
  // The pong for this ping is sent after everything the proxy has sent so far, so once the server
  // has it, missing datagrams can be taken as not sent.
  void flushWithPing() {
    ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& d) { proxy_->handleDatagram(d); }));
  }

  FakeRelayServer server_;
  FakeClock clock_;
  ScopePtr session_ = Scope::NewRoot();
  clilog::CaptureSink log_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(HandlerTest, OpenAndCloseTunnelChangeTheTable) {
  control(17, openTunnel(7, 1, 40000, 14550, "@mavlink"));
  ASSERT_EQ(proxy_->tunnels().count(7), 1u);
  // This refers to the entry in the table and is valid only until the tunnel is closed below.
  const Tunnel& t = *proxy_->tunnels().at(7);
  EXPECT_EQ(t.Type, 1);
  EXPECT_EQ(t.ServerPort, 40000);
  EXPECT_EQ(t.LocalPort, 14550);
  EXPECT_EQ(t.TargetAddr, "10.0.0.9:14550");
  EXPECT_TRUE(logged("Opening tunnel: id=7 type=1 server_port=40000 target=10.0.0.9:14550"));

  // The MAVLink relay starts and the server hears the tunnel is ready on its local port.
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return !OfType(all, 2).empty(); }));
  // The payload is the tunnel number and the local port: 0x38D6 is 56 * 256 + 214 = 14550.
  EXPECT_EQ(sentOfType(2).at(0).header.payload, (Bytes{0x00, 0x07, 0x38, 0xD6}));
  EXPECT_TRUE(sentOfType(3).empty());
  EXPECT_EQ(proxy_->tunnels().count(7), 1u);

  control(18, u16(7));
  EXPECT_EQ(proxy_->tunnels().count(7), 0u);
  EXPECT_TRUE(logged("Dropped tunnel: id=7 reason=closed"));

  log_.Clear();
  control(18, u16(7));  // not in the table any more
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(HandlerTest, DroppedTunnelScopeIsCancelled) {
  control(17, openTunnel(3, 1, 1, 2, "@mavlink"));
  // The test keeps its own pointer to the scope, because the tunnel that held it leaves the table
  // with the next message.
  ScopePtr s = proxy_->tunnels().at(3)->scope;
  EXPECT_FALSE(s->Cancelled());
  control(24, u16(3));
  EXPECT_TRUE(s->Cancelled());
  EXPECT_TRUE(logged("Dropped tunnel: id=3 reason=server-side idle timeout"));
}

TEST_F(HandlerTest, UnsupportedKindStaysAndIsRefused) {
  control(17, openTunnel(4, 2, 1, 2, "1.2.3.4:5"));
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return !OfType(all, 3).empty(); }));
  const Bytes p = sentOfType(3).at(0).header.payload;
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 4);
  // Two bytes of tunnel number and 32 of text make 34. The 36-character message loses its last
  // four characters on the way to the server, while the log keeps it whole.
  ASSERT_EQ(p.size(), 34u);
  EXPECT_EQ(std::string(p.begin() + 2, p.end()), std::string("unsupported tunnel type for proxy: 2").substr(0, 32));
  EXPECT_TRUE(logged("Tunnel 4 failed: unsupported tunnel type for proxy: 2"));
  // A refused tunnel keeps its place in the table, unlike one that was closed or timed out.
  EXPECT_EQ(proxy_->tunnels().count(4), 1u);
}

TEST_F(HandlerTest, RedeclarationHealsOrRebuilds) {
  control(17, openTunnel(9, 1, 1, 2, "@mavlink"));
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return OfType(all, 2).size() == 1; }));
  ScopePtr first = proxy_->tunnels().at(9)->scope;
  // The tunnel's own registration retry has written at least once by now.
  flushWithPing();
  const std::size_t regs = sentOfType(49).size();
  ASSERT_GE(regs, 1u);

  // Same kind and resolved address: the old tunnel stays and its registration goes out 3 times.
  control(17, openTunnel(9, 1, 7, 8, "10.0.0.9:14550"));
  EXPECT_TRUE(logged(
      "Tunnel 9 already exists, re-registering for relay (qib-6enx post-reconnect heal)"));
  EXPECT_EQ(proxy_->tunnels().at(9)->scope, first);
  // The repeated message named ports 7 and 8, but the existing tunnel keeps its old values. Only
  // the kind and the resolved address decide whether it is the same tunnel, and "@mavlink"
  // resolves to the address given here.
  EXPECT_EQ(proxy_->tunnels().at(9)->LocalPort, 2);
  // At least three more are expected, not exactly three, because the tunnel's own retry can add
  // further ones at any time.
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return OfType(all, 49).size() >= regs + 3; }));
  // The signature covers nine bytes that end with the session number and tunnel number 9. The full
  // datagram is a 9-byte header, one byte with the value 1 and the 32-byte SHA-256 result, hence
  // 42 bytes.
  QByteArray msg("QB\x02\x01\x0A\x0B\x0C\x0D\x09", 9);
  QByteArray mac = QMessageAuthenticationCode::hash(msg, QByteArray::fromStdString(kKey),
                                                    QCryptographicHash::Sha256);
  for (const auto& d : sentOfType(49)) {
    ASSERT_EQ(d.bytes.size(), 42u);
    EXPECT_EQ(d.header.tunnel_id, 9);
    EXPECT_EQ(d.bytes[9], 1);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(d.bytes.data()) + 10, 32), mac);
  }
  flushWithPing();
  EXPECT_EQ(sentOfType(2).size(), 1u);  // no second start

  // Another kind: the old one stops and a new one starts.
  control(17, openTunnel(9, 4, 1, 2, "10.0.0.9:14550"));
  // The old scope has to be cancelled, otherwise the earlier relay would keep running next to its
  // replacement under the same number.
  EXPECT_TRUE(first->Cancelled());
  EXPECT_TRUE(logged(
      "Tunnel 9 re-declared as type=4 target=10.0.0.9:14550 (was type=1 target=10.0.0.9:14550) — "
      "rebuilding (stale-type heal)"));
  EXPECT_EQ(proxy_->tunnels().at(9)->Type, 4);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return OfType(all, 3).size() == 1; }));
}

TEST_F(HandlerTest, PeerStatusDownClosesEveryTunnel) {
  control(19, Bytes{});
  EXPECT_TRUE(logged("Invalid PEER_STATUS: truncated packet"));
  // A truncated status must not count as received, so the flag stays false until a complete one
  // arrives.
  EXPECT_FALSE(proxy_->peerStatusReceived());

  control(19, Bytes{1});
  EXPECT_TRUE(proxy_->peerStatusReceived());
  EXPECT_TRUE(proxy_->peerUp());
  EXPECT_TRUE(logged("Client connected"));

  // The numbers are opened out of order on purpose: the closing line lists them sorted as [2 5 9].
  for (std::uint16_t id : {9, 2, 5}) control(17, openTunnel(id, 1, 1, 2, "@mavlink"));
  std::vector<ScopePtr> scopes;
  // The scopes are collected first, because the table is empty after the disconnect and could no
  // longer show whether they were cancelled.
  for (auto& [id, t] : proxy_->tunnels()) scopes.push_back(t->scope);
  control(19, Bytes{0});
  EXPECT_FALSE(proxy_->peerUp());
  EXPECT_TRUE(proxy_->tunnels().empty());
  for (auto& s : scopes) EXPECT_TRUE(s->Cancelled());
  EXPECT_TRUE(logged(
      "Client disconnected — closed 3 tunnel(s) [2 5 9]; they re-open on the next pairing"));
}

TEST_F(HandlerTest, RegisterNackIsLoggedSafely) {
  struct Case {
    std::string reason;
    std::string line;
    std::string hint;
  };
  // Only the reason about a session in use gets the second hint; other reasons, the empty one
  // included, point to the flags. Line breaks, escape characters and backslashes in the server's
  // text are written as \x codes, so it stays on one log line and cannot pass for a line of its
  // own.
  const std::string flags = "ERROR: Check your -api-key and -session flags";
  const std::string inUse =
      "ERROR: Another process is already connected with this session — is another quibo "
      "proxy/client running (old CLI, GUI, brew install)? Stop it or use a different session.";
  const Case cases[] = {
      {"bad key", "ERROR: Registration rejected by server: bad key", flags},
      {"", "ERROR: Registration rejected by server: ", flags},
      {"session in use", "ERROR: Registration rejected by server: session in use", inUse},
      {"x\n2026/01/01 00:00:00.000000 Registered with server\r\x1b[2J\\",
       "ERROR: Registration rejected by server: x\\x0a2026/01/01 00:00:00.000000 Registered with "
       "server\\x0d\\x1b[2J\\x5c",
       flags},
      {std::string(1000, 'a'),
       "ERROR: Registration rejected by server: " + std::string(kMaxServerTextInLog, 'a') + "...",
       flags},
  };
  for (const auto& c : cases) {
    // Each case starts from a registered proxy, otherwise the check that the rejection clears the
    // flag would hold without proving anything.
    control(16, {});
    ASSERT_TRUE(proxy_->registered());
    log_.Clear();
    control(25, text(c.reason));
    EXPECT_FALSE(proxy_->registered());
    auto m = log_.Messages();
    ASSERT_EQ(m.size(), 2u) << c.reason;
    EXPECT_EQ(m[0], c.line);
    EXPECT_EQ(m[1], c.hint);
  }
}

TEST_F(HandlerTest, OpenTunnelTargetIsEscapedInLogs) {
  control(17, openTunnel(11, 1, 1, 2, "1.2.3.4:5\nfake"));
  EXPECT_TRUE(logged("Opening tunnel: id=11 type=1 server_port=1 target=1.2.3.4:5\\x0afake"));
  EXPECT_EQ(proxy_->tunnels().at(11)->TargetAddr, "1.2.3.4:5\nfake");  // the value is kept
}

TEST_F(HandlerTest, PingIsAnsweredWithTheFirstTenBytes) {
  Bytes payload{0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB};
  control(22, payload);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return !OfType(all, 6).empty(); }));
  auto pong = sentOfType(6).at(0);
  // The answer is the 9-byte header plus the first 10 of the 12 payload bytes, 19 in all. The last
  // two are not sent back.
  EXPECT_EQ(pong.bytes.size(), 19u);
  EXPECT_EQ(pong.header.session_id, kSession);
  EXPECT_EQ(pong.header.payload, Bytes(payload.begin(), payload.begin() + 10));
}

// Malformed input: the exact line (or none), no answer, and for control messages a sign of life.
TEST_F(HandlerTest, BadInputIsLoggedAndNotAnswered) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string line;  // empty: nothing logged
    bool signOfLife;
  };
  auto env = [](std::uint8_t type, Bytes p) { return BuildFakeEnvelope(type, kSession, 0, p); };
  Bytes badMagic = env(4, {});
  badMagic[0] = 'X';
  Bytes badVersion = env(4, {});
  badVersion[2] = 1;
  // Its first eight bytes serve as the shortest bad case, one byte less than a complete header.
  Bytes keepaliveAck = env(21, {});
  Bytes shortOpen = openTunnel(1, 1, 1, 2, "abc");
  // One byte less than the address length calls for, so the fixed part of the message is complete
  // and only the address is cut short.
  shortOpen.pop_back();
  const Case cases[] = {
      {"8 bytes", Bytes(keepaliveAck.begin(), keepaliveAck.begin() + 8),
       "Invalid v2 envelope (8 bytes): truncated packet", false},
      {"magic", badMagic, "Invalid v2 envelope (9 bytes): invalid magic bytes", false},
      {"version", badVersion, "Invalid v2 envelope (9 bytes): invalid payload", false},
      {"ping 9", env(22, Bytes(9, 1)), "Invalid PING: truncated packet", true},
      {"open 7", env(17, Bytes(7, 0)), "Invalid OPEN_TUNNEL: truncated packet", true},
      {"open addr", env(17, shortOpen), "Invalid OPEN_TUNNEL: truncated packet", true},
      {"close 1", env(18, Bytes{0}), "Invalid CLOSE_TUNNEL: truncated packet", true},
      {"timeout 1", env(24, Bytes{0}), "Invalid TUNNEL_TIMEOUT: truncated packet", true},
      {"peer status 0", env(19, {}), "Invalid PEER_STATUS: truncated packet", true},
      {"peer timeout 1", env(23, Bytes{0}), "", true},
      // Recording (34) and detection (53, 54) payloads: recorder_test.cpp, detection_test.cpp.
      {"rtsp reconnect", env(36, {}), "RTSP reconnect requested", true},
      {"request nack", env(33, {}), "Invalid REQUEST_TUNNEL_NACK: truncated packet", true},
      {"keepalive ack", env(21, {}), "", true},
      {"unknown", env(0x63, {}), "Unknown message type: 63", true},
      {"tunnel other type", BuildFakeEnvelope(4, kSession, 3, {}),
       "Tunnel 3: unexpected v2 type 0x4", false},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // The clock moves before each case, so an updated time of last contact can be told apart from
    // an old one. Messages with a broken header and those for a tunnel must leave it as it was.
    clock_.Advance(std::chrono::seconds(1));
    const auto before = proxy_->lastAckTime();
    proxy_->handleDatagram(c.datagram);
    auto m = log_.Messages();
    if (c.line.empty()) {
      EXPECT_TRUE(m.empty()) << c.name;
    } else {
      // Comparing the whole list also catches a second line that should not be there.
      EXPECT_EQ(m, std::vector<std::string>{c.line}) << c.name;
    }
    if (c.signOfLife) {
      EXPECT_EQ(proxy_->lastAckTime(), clock_.Now()) << c.name;
    } else {
      EXPECT_EQ(proxy_->lastAckTime(), before) << c.name;
    }
  }
  EXPECT_TRUE(proxy_->tunnels().empty());
  flushWithPing();
  EXPECT_EQ(server_.Count(), 1u);  // only the marker's pong
}

TEST_F(HandlerTest, PeerTimeoutIsLogged) {
  // The two bytes form one number, 0x001E = 30.
  control(23, Bytes{0x00, 0x1E});
  EXPECT_TRUE(logged("Peer timeout: 30 seconds"));
}

TEST_F(HandlerTest, TunnelDataIsQueuedOrCountedAsDropped) {
  control(17, openTunnel(2, 1, 1, 2, "@mavlink"));
  control(17, openTunnel(9, 1, 1, 2, "@mavlink"));
  log_.Clear();
  // A hundred datagrams of three bytes give 300 bytes, which are counted although they are
  // dropped. Only the first and the hundredth drop are logged, so a steady stream to a missing
  // tunnel does not flood the log.
  for (int i = 0; i < 100; ++i) proxy_->handleDatagram(BuildFakeEnvelope(48, kSession, 5, Bytes(3, 1)));
  EXPECT_EQ(proxy_->tunnelUnknownDrops(), 100u);
  EXPECT_EQ(proxy_->tunnelBytesFromServer(), 300u);
  const std::string tail = "B, registered=[2 9]) — no consumer bound on this side";
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{
                "WARN: TunnelData for unregistered tunnel 5 dropped (drop #1, 3" + tail,
                "WARN: TunnelData for unregistered tunnel 5 dropped (drop #100, 3" + tail}));

  log_.Clear();
  auto& q = *proxy_->tunnels().at(2)->inbound;
  // One datagram more than the queue holds, each marked with its position. Nothing takes from the
  // queue during the loop, so exactly the last one finds it full.
  for (std::size_t i = 0; i < kTunnelQueueCapacity + 1; ++i) {
    proxy_->handleDatagram(BuildFakeEnvelope(48, kSession, 2, Bytes{static_cast<std::uint8_t>(i)}));
  }
  EXPECT_EQ(q.Size(), kTunnelQueueCapacity);
  EXPECT_EQ(proxy_->tunnelBackpressureDrops(), 1u);
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{
                                 "WARN: tunnel 2 inbound full — dropped 1B on backpressure (drop #1)"});
  // The first datagram is still at the front: a full queue refuses the new one and does not push
  // out the oldest.
  EXPECT_EQ(q.TryPop().value(), Bytes{0});
}

TEST(ResolveAddr, Aliases) {
  struct Case {
    std::string rtsp, mavlink, in, out;
    bool unknownLogged;
  };
  // A port after the alias replaces the one in the setting, also for a bracketed IPv6 address or a
  // setting without a port. An unknown alias, or one whose setting is empty, is returned unchanged
  // and logged. Plain addresses pass through silently.
  const Case cases[] = {
      {"10.1.1.5:554", "", "@rtsp", "10.1.1.5:554", false},
      {"10.1.1.5:554", "", "@rtsp_target:8554", "10.1.1.5:8554", false},
      {"[fe80::1]:554", "", "@rtsp:8554", "[fe80::1]:8554", false},
      {"camera", "", "@rtsp:8554", "camera:8554", false},
      {"10.1.1.5:554", "", "@camera", "@camera", true},
      {"10.1.1.5:554", "", "@mavlink", "@mavlink", true},
      {"", "10.0.0.9:14550", "@mavlink_target", "10.0.0.9:14550", false},
      {"", "", "192.168.1.1:9", "192.168.1.1:9", false},
  };
  for (const auto& c : cases) {
    clilog::CaptureSink log;
    // Resolving uses only the configured addresses, so this proxy is never connected.
    Proxy p(Scope::NewRoot(), QHostAddress::LocalHost, 9, "", 1, "", "", c.mavlink, c.rtsp, "",
            false, SystemClock(), Periods{});
    EXPECT_EQ(p.resolveAddr(c.in), c.out) << c.in;
    EXPECT_EQ(!log.Messages().empty(), c.unknownLogged) << c.in;
  }
}

TEST(LogSafe, EscapesAndCaps) {
  EXPECT_EQ(LogSafe("plain"), "plain");
  EXPECT_EQ(LogSafe("a\tb\x7f"), "a\\x09b\\x7f");
  // The second character takes bytes two and three, C3 A9. A cut after two bytes would leave C3
  // alone, so the text ends after the h.
  EXPECT_EQ(LogSafe("h\xC3\xA9llo", 2), "h...");  // never cuts a character in two
  // A text exactly as long as the limit is complete and gets no dots.
  EXPECT_EQ(LogSafe("abc", 3), "abc");
}

// While the server is away, writes on the connected control socket come back as ICMP refusals.
// Those must not stop the reader: once the server is back, its next message is read and answered.
TEST_F(HandlerTest, ControlReaderSurvivesRefusals) {
  proxy_->Run();
  // The server normally answers to this port, and it is kept here because the ping below is sent
  // without a request before it.
  const quint16 local = proxy_->control()->localPort();
  server_.Down();
  for (int i = 0; i < 3; ++i) {
    (void)proxy_->sendV2Control(protocol::Packet{protocol::TypeKeepalive, kSession, {}});
    QTest::qWait(50);  // lets the refusal reach the socket
  }
  ASSERT_TRUE(server_.Up());
  const Bytes ping(10, 0x42);
  // The proxy's socket is connected and accepts datagrams only from its peer's address and port,
  // so the server must be back on the same port for this to arrive.
  ASSERT_TRUE(server_.SendTo(BuildFakeEnvelope(22, kSession, 0, ping), server_.Address(), local));
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return !OfType(all, 6).empty(); }));
  EXPECT_EQ(sentOfType(6).at(0).header.payload, ping);
}

}  // namespace
}  // namespace quibo::proxyrun::handlers_test
