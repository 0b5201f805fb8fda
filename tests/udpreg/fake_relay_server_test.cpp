/*
 * Tests the fake relay server with real UDP sockets on loopback: parsing and recording, answers by
 * rule, drops, delays, silence and stopping. A Peer on the test thread sends envelopes and
 * collects the answers, while the server works on a thread of its own, so a test waits with
 * WaitForCount or Receive before it looks at the records. Many tests use the tunnel id as a serial
 * number to tell datagrams apart. That nothing was sent is shown by a short wait that runs out, or
 * by what arrives next.
 */
#include "support/fake_relay_server.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/tools.h"

namespace quibo::testsupport {
namespace {

// A peer of the fake server on the test thread.
class Peer {
 public:
  // Port 0 lets the system choose, so several peers can live in one test.
  Peer() { EXPECT_TRUE(sock_.bind(QHostAddress(QHostAddress::LocalHost), 0)); }

  // A failed ASSERT_EQ returns from Send only; the calling test is marked failed but carries on.
  void Send(const FakeRelayServer& server, const Bytes& b) {
    ASSERT_EQ(sock_.writeDatagram(reinterpret_cast<const char*>(b.data()),
                                  static_cast<qint64>(b.size()), server.Address(), server.Port()),
              static_cast<qint64>(b.size()));
  }

  // Waits for n datagrams; fewer on time-out.
  std::vector<Bytes> Receive(std::size_t n, int timeout_ms = 5000) {
    WaitUntil(
        [&] {
          // Takes in everything pending, which may be more than n, because the answers to several
          // sends can arrive together.
          while (sock_.hasPendingDatagrams()) {
            QByteArray d = sock_.receiveDatagram().data();
            got_.emplace_back(d.begin(), d.end());
          }
          return got_.size() >= n;
        },
        timeout_ms);
    std::vector<Bytes> out;
    // Hands out the oldest n and keeps the surplus for the next call: with three queued and n = 1,
    // one is returned and two stay. After a time-out k is simply what came.
    std::size_t k = std::min(n, got_.size());
    out.assign(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(k));
    got_.erase(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
  }

  quint16 Port() const { return sock_.localPort(); }

 private:
  QUdpSocket sock_;
  std::vector<Bytes> got_;
};

// The session id is the same throughout, so two envelopes are equal exactly when type, tunnel and
// payload are.
Bytes Env(std::uint8_t type, std::uint8_t tunnel, std::string payload = "") {
  return BuildFakeEnvelope(type, 0x11223344, tunnel, AsBytes(payload));
}

std::vector<std::uint8_t> TunnelIDs(const std::vector<FakeDatagram>& ds) {
  std::vector<std::uint8_t> ids;
  for (const auto& d : ds) ids.push_back(d.header.tunnel_id);
  return ids;
}

// An echo of every datagram, as a reply rule.
std::vector<Bytes> Echo(const FakeDatagram& in) { return {in.bytes}; }

TEST(FakeHeader, BuildWritesBigEndianHeader) {
  // Magic, version 2 and type 49 come first, then the session id with its high byte first, the
  // tunnel id, and the payload from offset 9.
  Bytes want = {'Q', 'B', 2, 49, 0x01, 0x02, 0x03, 0x04, 0xAB, 0xEE, 0xFF};
  EXPECT_EQ(BuildFakeEnvelope(49, 0x01020304, 0xAB, Bytes{0xEE, 0xFF}), want);
}

TEST(FakeRelayServer, RecordsAndParsesInArrivalOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
    std::uint8_t type;
    std::uint32_t session;
    std::uint8_t tunnel;
    Bytes payload;
  };
  // The header takes 9 bytes, so "header only" is valid with an empty payload while 8 bytes are
  // not. For invalid input the parsed fields are expected to be zero and the payload empty.
  const std::vector<Case> cases = {
      {"with payload", {'Q', 'B', 2, 48, 0xDE, 0xAD, 0xBE, 0xEF, 7, 1, 2, 3}, true, 48,
       0xDEADBEEF, 7, {1, 2, 3}},
      {"header only", {'Q', 'B', 2, 4, 0, 0, 0, 1, 0}, true, 4, 1, 0, {}},
      {"one byte short", {'Q', 'B', 2, 4, 0, 0, 0, 1}, false, 0, 0, 0, {}},
      {"bad magic", {'Q', 'C', 2, 4, 0, 0, 0, 1, 0}, false, 0, 0, 0, {}},
      {"version 1", {'Q', 'B', 1, 4, 0, 0, 0, 1, 0}, false, 0, 0, 0, {}},
  };
  FakeRelayServer server;
  Peer peer;
  for (const auto& c : cases) peer.Send(server, c.bytes);
  // Malformed datagrams are recorded too, so the wait is for all five.
  ASSERT_TRUE(server.WaitForCount(cases.size()));

  auto got = server.Datagrams();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& d = got[i];
    EXPECT_EQ(d.bytes, cases[i].bytes);
    EXPECT_EQ(d.sender, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(d.sender_port, peer.Port());
    EXPECT_EQ(d.header.valid, cases[i].valid);
    EXPECT_EQ(d.header.type, cases[i].type);
    EXPECT_EQ(d.header.session_id, cases[i].session);
    EXPECT_EQ(d.header.tunnel_id, cases[i].tunnel);
    EXPECT_EQ(d.header.payload, cases[i].payload);
  }
}

TEST(FakeRelayServer, RepliesByRuleToTheSenderOnItsOwnThread) {
  FakeRelayServer server;
  // Atomic because the rule writes it on the server's thread and the test reads it on this one.
  std::atomic<QThread*> rule_thread{nullptr};
  server.SetReplyRule([&](const FakeDatagram& in) -> std::vector<Bytes> {
    rule_thread = QThread::currentThread();
    if (in.header.type != 1) return {};
    return {Env(16, 0), Env(19, 0, "\x01")};
  });
  Peer quiet, asker;
  quiet.Send(server, Env(4, 0));
  asker.Send(server, Env(1, 0, "reg"));

  EXPECT_EQ(asker.Receive(2), (std::vector<Bytes>{Env(16, 0), Env(19, 0, "\x01")}));
  EXPECT_TRUE(quiet.Receive(1, 100).empty());
  // Both answers went to the asker; the empty list returned for type 4 sent nothing.
  EXPECT_EQ(server.SentCount(), 2u);
  EXPECT_NE(rule_thread.load(), nullptr);
  EXPECT_NE(rule_thread.load(), QThread::currentThread());
}

TEST(FakeRelayServer, ReplyGoesToTheLastSenderAndSendToAnywhere) {
  FakeRelayServer server;
  EXPECT_FALSE(server.Reply(Env(16, 0)));  // nobody has sent yet

  Peer first, last, other;
  first.Send(server, Env(1, 0));
  last.Send(server, Env(1, 0));
  // Reply aims at the latest sender, so both datagrams must be in before it is called, or it could
  // go to the first peer.
  ASSERT_TRUE(server.WaitForCount(2));
  EXPECT_TRUE(server.Reply(Env(16, 1)));
  EXPECT_TRUE(server.SendTo(Env(16, 2), QHostAddress(QHostAddress::LocalHost), other.Port()));

  EXPECT_EQ(last.Receive(1), std::vector<Bytes>{Env(16, 1)});
  EXPECT_EQ(other.Receive(1), std::vector<Bytes>{Env(16, 2)});
  EXPECT_TRUE(first.Receive(1, 100).empty());
}

TEST(FakeRelayServer, DroppedDatagramsAreNeitherRecordedNorAnswered) {
  FakeRelayServer server;
  server.SetReplyRule(Echo);
  server.DropNext(2);
  server.SetDropRule([](const FakeDatagram& in) { return in.header.type == 4; });
  Peer peer;
  // 1 and 2 fall to DropNext, 4 to the rule (type 4).
  peer.Send(server, Env(1, 1));
  peer.Send(server, Env(1, 2));
  peer.Send(server, Env(1, 3));
  peer.Send(server, Env(4, 4));
  peer.Send(server, Env(1, 5));
  // Dropped datagrams do not count: five sent less three dropped leaves two. As tunnel 5 is sent
  // last, the drop of tunnel 4 has normally been decided by then.
  ASSERT_TRUE(server.WaitForCount(2));

  EXPECT_EQ(TunnelIDs(server.Datagrams()), (std::vector<std::uint8_t>{3, 5}));
  EXPECT_EQ(TunnelIDs(server.Dropped()), (std::vector<std::uint8_t>{1, 2, 4}));
  EXPECT_EQ(peer.Receive(2), (std::vector<Bytes>{Env(1, 3), Env(1, 5)}));
  EXPECT_TRUE(peer.Receive(1, 100).empty());
}

TEST(FakeRelayServer, DropNextRepliesLosesOutgoingDatagrams) {
  FakeRelayServer server;
  server.SetReplyRule(Echo);
  server.DropNextReplies(1);
  Peer peer;
  peer.Send(server, Env(1, 1));
  peer.Send(server, Env(1, 2));
  // The answer to tunnel 1 is lost, so the first to arrive is the one to tunnel 2. The lost one is
  // also left out of SentCount.
  EXPECT_EQ(peer.Receive(1), std::vector<Bytes>{Env(1, 2)});
  EXPECT_EQ(server.SentCount(), 1u);
}

TEST(FakeRelayServer, SilentRecordsButSendsNothing) {
  FakeRelayServer server;
  std::atomic<int> asked{0};
  server.SetReplyRule([&](const FakeDatagram& in) {
    ++asked;
    return Echo(in);
  });
  server.SetSilent(true);
  Peer peer;
  for (std::uint8_t t = 1; t <= 3; ++t) peer.Send(server, Env(1, t));
  ASSERT_TRUE(server.WaitForCount(3));
  // Silence skips the rule altogether; it does not just discard the answers the rule would give.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(server.Reply(Env(16, 0)));
  EXPECT_FALSE(server.SendTo(Env(16, 0), QHostAddress(QHostAddress::LocalHost), peer.Port()));

  // Anything sent while silent would arrive before the answer to the datagram after it.
  server.SetSilent(false);
  peer.Send(server, Env(1, 4));
  EXPECT_EQ(peer.Receive(1), std::vector<Bytes>{Env(1, 4)});
  // Only the answer to tunnel 4 counts; the refused Reply and SendTo calls above add nothing.
  EXPECT_EQ(server.SentCount(), 1u);
}

TEST(FakeRelayServer, DelayRuleReordersReplies) {
  FakeRelayServer server;
  server.SetReplyRule([](const FakeDatagram&) { return std::vector<Bytes>{Env(16, 1), Env(16, 2)}; });
  // The rule returns milliseconds for each outgoing datagram: tunnel 1 is held for 150 and tunnel
  // 2 for none, so answers produced as 1, 2 arrive as 2, 1.
  server.SetDelayRule([](const Bytes& out) { return ParseFakeHeader(out).tunnel_id == 1 ? 150 : 0; });
  Peer peer;
  peer.Send(server, Env(1, 0));
  EXPECT_EQ(peer.Receive(2), (std::vector<Bytes>{Env(16, 2), Env(16, 1)}));
}

TEST(FakeRelayServer, WaitForCountKeepsTheCallersLoopRunning) {
  FakeRelayServer server;
  Peer peer;
  // Sent from a timer of this thread: only a pumped loop fires it.
  QTimer::singleShot(10, [&] { peer.Send(server, Env(1, 0)); });
  EXPECT_TRUE(server.WaitForCount(1));
  // Only one datagram is ever sent, so waiting for a second must run out and return false.
  EXPECT_FALSE(server.WaitForCount(2, 50));
}

TEST(FakeRelayServer, ClearForgetsWhatWasRecorded) {
  FakeRelayServer server;
  server.DropNext(1);
  Peer peer;
  peer.Send(server, Env(1, 1));
  peer.Send(server, Env(1, 2));
  // The first datagram is dropped, so a count of 1 means the second was recorded. Both lists then
  // hold something for Clear to remove.
  ASSERT_TRUE(server.WaitForCount(1));
  server.Clear();
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_TRUE(server.Dropped().empty());
  peer.Send(server, Env(1, 3));
  // Counting starts again from zero after Clear, so 1 here means the new datagram, not the earlier
  // one.
  ASSERT_TRUE(server.WaitForCount(1));
  EXPECT_EQ(TunnelIDs(server.Datagrams()), std::vector<std::uint8_t>{3});
}

TEST(FakeRelayServer, StopEndsServingAndIsIdempotent) {
  FakeRelayServer server;
  // Read while the server still runs, as the port is needed for the checks after Stop.
  quint16 port = server.Port();
  EXPECT_NE(port, 0);
  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.SendTo(Env(16, 0), QHostAddress(QHostAddress::LocalHost), port));
  // The port is free again once the socket is gone.
  QUdpSocket again;
  EXPECT_TRUE(again.bind(QHostAddress(QHostAddress::LocalHost), port));
}

}  // namespace
}  // namespace quibo::testsupport
