// The fake relay server's TCP tunnel listener: the 42-byte prefix check and the bridge to a
// target, with plain TCP sockets as engine and target.

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/proofs.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"

namespace quibo::testsupport::fake_relay_tcp_test {
namespace {

// Drives the fake relay's TCP listener over real loopback sockets. The fixture gives the server a
// session key and a listening target; a test dials in as the engine, writes a 42-byte proof
// envelope and then payload, and picks up the far end of the bridge from the target. Outcomes are
// read both from the sockets and from the server's connection records, whose index follows the
// order of dialling. Sockets make progress while a test waits, so reads and state checks sit
// inside wait loops.
constexpr std::uint32_t kSid = 0x01020304;
const std::string kKey = "tcp-key";

QByteArray Q(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

class FakeTcpTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the target has to be listening before serverPort()
  // is read and handed to the server.
  FakeTcpTest() {
    server_.SetSessionKey(kSid, kKey);
    EXPECT_TRUE(target_.listen(QHostAddress(QHostAddress::LocalHost), 0));
    server_.SetTcpTarget(QHostAddress(QHostAddress::LocalHost), target_.serverPort());
  }

  std::unique_ptr<QTcpSocket> Dial() {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress(QHostAddress::LocalHost), server_.TcpPort());
    EXPECT_TRUE(WaitUntil([&] { return s->state() == QAbstractSocket::ConnectedState; }));
    return s;
  }
  // The target's side of the next bridged connection.
  QTcpSocket* Accepted() {
    QTcpSocket* s = nullptr;
    WaitUntil([&] {
      // Returns null on time-out, so callers assert first. The socket is a child of target_: a
      // test may delete it early, and otherwise it goes with the fixture.
      if (target_.hasPendingConnections()) s = target_.nextPendingConnection();
      return s != nullptr;
    });
    return s;
  }
  // Appends to *got and returns a copy of it, even after a time-out. The result may hold more than
  // n bytes, so comparing it for equality also catches surplus data that came along.
  static QByteArray ReadAtLeast(QTcpSocket* s, qsizetype n, QByteArray* got) {
    WaitUntil([&] {
      *got += s->readAll();
      return got->size() >= n;
    });
    return *got;
  }
  static bool Closed(QTcpSocket* s) {
    return WaitUntil([&] {
      // Throws away whatever arrives while waiting; bytes a test wants to compare must be read
      // before this call.
      s->readAll();
      return s->state() == QAbstractSocket::UnconnectedState;
    });
  }

  FakeRelayServer server_;
  QTcpServer target_;
};

TEST_F(FakeTcpTest, PrefixIsCheckedBeforeAnyByteIsBridged) {
  struct Case {
    const char* name;
    Bytes prefix;
    bool ok;
    const char* failure;
  };
  Bytes role0 = protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), 0, kSid, 3);
  // The refused cases vary the key, the session, the envelope type or the role. The session case
  // uses kSid + 1, which is 0x01020305 and appears in the failure text as eight hex digits.
  const std::vector<Case> cases = {
      {"relay", protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), 1, kSid, 3), true, ""},
      {"client", protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), 2, kSid, 200), true, ""},
      {"wrong key", protocol::BuildTCPTunnelConnectEnvelope(AsBytes("nope"), 1, kSid, 3), false,
       "MAC does not match"},
      {"other session", protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), 1, kSid + 1, 3),
       false, "no key for session 01020305"},
      {"datagram tunnel type", protocol::BuildTunnelRegisterEnvelope(AsBytes(kKey), 1, kSid, 3),
       false, "type 49, want 50"},
      {"role 0", role0, false, "role 0"},
  };
  // One connection is dialled per case, so i is also the index of its record; closed connections
  // must keep their records for this to hold.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto engine = Dial();
    // The prefix in two pieces, and the first tunnelled bytes right behind it.
    engine->write(Q(Bytes(c.prefix.begin(), c.prefix.begin() + 20)));
    // Pushes the first 20 bytes out before the other 22 are queued together with "hello", so the
    // server may see an incomplete prefix first.
    engine->flush();
    engine->write(Q(Bytes(c.prefix.begin() + 20, c.prefix.end())) + "hello");
    ASSERT_TRUE(server_.WaitForState([&](const FakeRelayState& s) {
      return s.tcp.size() > i && s.tcp[i].prefix_complete;
    }));
    const FakeTcpConnection conn = server_.TcpConnections().at(i);
    EXPECT_EQ(conn.proof.kind, "tcp-connect");
    EXPECT_EQ(conn.proof.ok, c.ok);
    EXPECT_NE(conn.proof.text.find(c.failure), std::string::npos) << conn.proof.text;
    if (!c.ok) {
      EXPECT_TRUE(Closed(engine.get()));  // refused: closed by the fake, nothing bridged
      EXPECT_FALSE(target_.hasPendingConnections());
      continue;
    }
    QTcpSocket* far = Accepted();
    ASSERT_NE(far, nullptr);
    QByteArray got;
    // Equality shows that the 42 prefix bytes were consumed and not passed on to the target.
    EXPECT_EQ(ReadAtLeast(far, 5, &got), "hello");
    engine->close();
    EXPECT_TRUE(Closed(far));
    delete far;
  }
  // Six cases less the two accepted ones leave four recorded failures.
  EXPECT_EQ(server_.ProofFailures().size(), 4u);
}

TEST_F(FakeTcpTest, BridgesBothWaysUntilTheTargetCloses) {
  auto engine = Dial();
  engine->write(Q(protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), 1, kSid, 9)));
  QTcpSocket* far = Accepted();
  ASSERT_NE(far, nullptr);
  ASSERT_TRUE(server_.WaitForState(
      [](const FakeRelayState& s) { return s.tcp.size() == 1 && s.tcp[0].bridged; }));

  QByteArray big(200000, '\0');
  // 7 and 256 share no factor, so each full run of 256 bytes holds every byte value once, zero
  // included; index 37 gives 259, stored as 3.
  for (qsizetype i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  engine->write(big);
  far->write("DESCRIBE rtsp://x RTSP/1.0\r\n\r\n");
  QByteArray at_far, at_engine;
  EXPECT_EQ(ReadAtLeast(far, big.size(), &at_far), big);
  EXPECT_EQ(ReadAtLeast(engine.get(), 30, &at_engine), "DESCRIBE rtsp://x RTSP/1.0\r\n\r\n");

  // The target's last bytes still reach the engine before the fake closes it.
  far->write("bye");
  // Unlike abort(), this sends the queued "bye" before the connection goes down.
  far->disconnectFromHost();
  QByteArray tail;
  EXPECT_EQ(ReadAtLeast(engine.get(), 3, &tail), "bye");
  EXPECT_TRUE(Closed(engine.get()));
  ASSERT_TRUE(server_.WaitForState(
      [](const FakeRelayState& s) { return s.tcp.size() == 1 && s.tcp[0].closed; }));
  const FakeTcpConnection conn = server_.TcpConnections().at(0);
  // Payload alone is counted: 200000 bytes without the 42 of the prefix. The other way it is the
  // 30-byte request plus the 3 of "bye".
  EXPECT_EQ(conn.bytes_to_target, static_cast<std::size_t>(big.size()));
  EXPECT_EQ(conn.bytes_from_target, 33u);
  delete far;
}

// fake-cloud's listener runs for days: a connection that closed, refused or bridged, leaves
// only its record behind.
TEST_F(FakeTcpTest, ClosedConnectionsAreReleased) {
  constexpr std::size_t kConnections = 12;
  std::vector<std::unique_ptr<QTcpSocket>> engines;
  std::vector<std::unique_ptr<QTcpSocket>> fars;
  for (std::size_t i = 0; i < kConnections; ++i) {
    // Even indices use the right key, so six connections are bridged and six refused.
    const bool sound = i % 2 == 0;
    engines.push_back(Dial());
    engines.back()->write(Q(protocol::BuildTCPTunnelConnectEnvelope(
                              AsBytes(sound ? kKey : std::string("nope")), 1, kSid, 3)) +
                          "x");
    if (sound) {
      fars.emplace_back(Accepted());
      ASSERT_NE(fars.back(), nullptr);
    }
  }
  // All twelve prefixes must be in before links are counted; otherwise the count could pass
  // through six while connections are still being handled.
  ASSERT_TRUE(server_.WaitForState([&](const FakeRelayState& s) {
    return s.tcp.size() == kConnections &&
           std::all_of(s.tcp.begin(), s.tcp.end(), [](const auto& c) { return c.prefix_complete; });
  }));
  // The refused ones are closed by the fake and go; the bridged ones stay while they are open.
  EXPECT_TRUE(WaitUntil([&] { return server_.TcpLinksHeld() == kConnections / 2; }))
      << server_.TcpLinksHeld() << " held";
  // The test closes just the engine ends; the fake must let go of the target side by itself for
  // the count to reach 0.
  for (auto& e : engines) e->close();
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& f : fars) f->readAll();
    return server_.TcpLinksHeld() == 0;
  })) << server_.TcpLinksHeld() << " held after every connection closed";
  const std::vector<FakeTcpConnection> records = server_.TcpConnections();
  EXPECT_EQ(records.size(), kConnections);
  EXPECT_TRUE(std::all_of(records.begin(), records.end(), [](const auto& c) { return c.closed; }));
}

TEST_F(FakeTcpTest, RestartClosesConnectionsAndListensOnTheSamePort) {
  const quint16 port = server_.TcpPort();
  auto engine = Dial();
  // No payload follows the prefix here: the proof alone makes the fake connect to the target.
  engine->write(Q(protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), 2, kSid, 4)));
  QTcpSocket* far = Accepted();
  ASSERT_NE(far, nullptr);

  ASSERT_TRUE(server_.Restart());
  EXPECT_TRUE(Closed(engine.get()));
  EXPECT_TRUE(Closed(far));
  delete far;
  EXPECT_EQ(server_.TcpPort(), port);

  auto again = Dial();
  // The session key is not set again, so this bridge also shows that keys survive a restart.
  again->write(Q(protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), 2, kSid, 4)) + "x");
  QTcpSocket* far2 = Accepted();
  ASSERT_NE(far2, nullptr);
  QByteArray got;
  EXPECT_EQ(ReadAtLeast(far2, 1, &got), "x");
  delete far2;
}

}  // namespace
}  // namespace quibo::testsupport::fake_relay_tcp_test
