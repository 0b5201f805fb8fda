// The fake relay server's proof checks and scripting, with plain UDP sockets as engines.

#include <QTcpSocket>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fakes/fake_relay_test_peer.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace quibo::testsupport::fake_relay_script_test {
namespace {

namespace wire = fakewire;
// Tests the server's checking of registration, tunnel and operator proofs and the switches a test
// uses to script it. Plain peers send datagrams, the server records what it gets and its verdict
// on each proof, and the tests read those records back. Since the server handles datagrams on its
// own time, a test waits for a count, a proof or an answer before it looks at the state. To show
// that something did not happen, a test often sends a later datagram that must have an effect and
// checks once that effect is seen.
constexpr std::uint32_t kSid = 0x0A0B0C0D;
const std::string kKey = "session-key";

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each test starts with a server that knows one session's key and has no answers scripted;
// AutoAck, AnswerKeepalives and the like are switched on where a test needs them.
class FakeScriptTest : public ::testing::Test {
 protected:
  FakeScriptTest() { server_.SetSessionKey(kSid, kKey); }
  FakeRelayServer server_;
};

TEST_F(FakeScriptTest, RegistrationProofIsChecked) {
  struct Case {
    const char* name;
    std::uint32_t session;
    Bytes payload;
    bool ok;
    const char* failure;  // a part of the failure text
  };
  auto auth = [](const std::string& key, std::uint32_t sid) {
    return protocol::ComputeRegisterAuth(AsBytes(key), sid);
  };
  auto payload = [](std::uint8_t role, std::uint8_t version, const Bytes& a) {
    return protocol::SerializeRegister(role, version, a);
  };
  // A session one off from kSid that never gets a key. It serves twice: as the wrong session to
  // compute a proof for and as a session the server cannot check.
  const std::uint32_t other = 0x0A0B0C0E;
  Bytes cut = payload(1, 1, auth(kKey, kSid));
  cut.pop_back();
  const std::vector<Case> cases = {
      {"relay", kSid, payload(1, 1, auth(kKey, kSid)), true, ""},
      {"client", kSid, payload(2, 1, auth(kKey, kSid)), true, ""},
      {"wrong key", kSid, payload(1, 1, auth("session-kez", kSid)), false, "auth does not match"},
      {"proof of another session", kSid, payload(2, 1, auth(kKey, other)), false,
       "auth does not match"},
      {"session without a key", other, payload(2, 1, auth(kKey, other)), false,
       "no key for session 0a0b0c0e"},
      {"protocol version 2", kSid, payload(1, 2, auth(kKey, kSid)), false, "version 2"},
      {"role 3", kSid, payload(3, 1, auth(kKey, kSid)), false, "role 3"},
      {"33 bytes", kSid, cut, false, "33 bytes"},
  };
  server_.AutoAck();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for every case, so that an answer seen below cannot be left over from the case
    // before.
    EnginePeer engine(server_);
    const std::size_t before = server_.ProofChecks().size();
    engine.SendEnvelope(wire::TypeRegister, c.session, 0, c.payload);
    // One more proof than before means this case's datagram was checked; with one datagram in
    // flight at a time, the last entry is its own.
    ASSERT_TRUE(server_.WaitForState(
        [&](const FakeRelayState& s) { return s.proofs.size() > before; }));
    const FakeProofCheck check = server_.ProofChecks().back();
    EXPECT_EQ(check.kind, "register");
    EXPECT_EQ(check.session_id, c.session);
    EXPECT_EQ(check.ok, c.ok);
    // For the accepted cases the text looked for is empty, which find reports at position 0, so
    // they pass whatever the server wrote.
    EXPECT_NE(check.text.find(c.failure), std::string::npos) << check.text;
    // This skips role 3 and the 33 bytes. Version 2 has the right size and role, so it is refused
    // with an answer.
    if (c.payload.size() != 34 || c.payload[0] > 2) continue;  // not a registration: no answer
    // Takes either answer, so a wrong verdict shows up as the wrong type and not as a missing
    // message.
    auto answer = engine.Take([](const PeerMessage& m) {
      return m.type == protocol::TypeACK || m.type == protocol::TypeRegisterNACK;
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, c.ok ? protocol::TypeACK : protocol::TypeRegisterNACK);
    EXPECT_EQ(answer->session_id, c.session);
    if (!c.ok) {
      EXPECT_EQ(answer->payload, B(kFakeBadAuthReason));
    }
  }
  // Six of the eight cases fail. A failed proof is not counted as a registration, which leaves one
  // for each role.
  EXPECT_EQ(server_.ProofFailures().size(), 6u);
  EXPECT_EQ(server_.RegisterCount(1), 1u);
  EXPECT_EQ(server_.RegisterCount(2), 1u);
}

TEST_F(FakeScriptTest, NackRegisterAnswersWithTheGivenText) {
  EnginePeer engine(server_);
  // The refusal applies even to a right proof, and its text reaches the engine unchanged, line
  // break included.
  server_.NackRegister("session in use\n[forged]");
  engine.Register(1, kSid, kKey);
  auto nack = engine.TakeType(protocol::TypeRegisterNACK);
  ASSERT_TRUE(nack.has_value());
  EXPECT_EQ(protocol::ParseRegisterNACK(nack->payload).Reason, "session in use\n[forged]");

  server_.AutoAck();  // clears the refusal
  engine.Register(1, kSid, kKey);
  EXPECT_TRUE(engine.TakeType(protocol::TypeACK).has_value());
}

TEST_F(FakeScriptTest, TunnelAndOperatorProofsAreChecked) {
  EnginePeer client(server_);
  client.Register(2, kSid, kKey);
  // A tunnel proof is checked against the role its sender registered with, so the registration has
  // to be in place first.
  ASSERT_TRUE(server_.WaitForRegisterCount(2, 1));

  struct Case {
    const char* name;
    Bytes bytes;
    const char* kind;
    bool ok;
    const char* failure;
  };
  // Tunnel 7 is the sound one. The cases with a wrong key or role use 8 and 9, so a tunnel
  // registered by mistake would show in the set checked at the end.
  const Bytes good = protocol::BuildTunnelRegisterEnvelope(AsBytes(kKey), 2, kSid, 7);
  Bytes cut = good;
  cut.pop_back();
  auto op = [](const std::string& key, std::uint32_t sid, const std::string& user) {
    return *protocol::BuildOperatorIdentityEnvelope(AsBytes(key), sid, user);
  };
  Bytes op_bad_len = op(kKey, kSid, "op-1");
  op_bad_len[10] = 5;  // says 5 bytes of user id, carries 4
  const std::vector<Case> cases = {
      {"tunnel", good, "tunnel-register", true, ""},
      {"tunnel, wrong key", protocol::BuildTunnelRegisterEnvelope(AsBytes("x"), 2, kSid, 8),
       "tunnel-register", false, "MAC does not match"},
      {"tunnel, relay role from a client", protocol::BuildTunnelRegisterEnvelope(AsBytes(kKey), 1,
                                                                                kSid, 9),
       "tunnel-register", false, "from a sender registered as role 2"},
      {"tunnel, 41 bytes", cut, "tunnel-register", false, "41 bytes"},
      {"operator", op(kKey, kSid, "op-1"), "operator", true, ""},
      {"operator, empty user", op(kKey, kSid, ""), "operator", true, ""},
      {"operator, wrong key", op("other", kSid, "op-1"), "operator", false, "MAC does not match"},
      {"operator, bad length", op_bad_len, "operator", false, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.ProofChecks().size();
    client.Send(c.bytes);
    ASSERT_TRUE(server_.WaitForState(
        [&](const FakeRelayState& s) { return s.proofs.size() > before; }));
    const FakeProofCheck check = server_.ProofChecks().back();
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.ok, c.ok);
    EXPECT_NE(check.text.find(c.failure), std::string::npos) << check.text;
  }
  // Entry 0 is the client's registration and 1 to 4 are the tunnel cases, which makes 5 the first
  // operator case.
  EXPECT_EQ(server_.ProofChecks().at(5).user_id, "op-1");
  // Only the sound tunnel proof registered a tunnel.
  EXPECT_EQ(server_.RegisteredTunnels(2), (std::set<std::uint8_t>{7}));
}

TEST_F(FakeScriptTest, PingIsAnsweredOnlyByItsOwnPong) {
  EnginePeer relay(server_);
  relay.Register(1, kSid, kKey);
  ASSERT_TRUE(server_.WaitForRegisterCount(1, 1));
  // With nobody in that role there is no address to send to, and the call says so.
  EXPECT_FALSE(server_.Ping(2, 1, 1));  // no client registered

  ASSERT_TRUE(server_.Ping(1, 10, 1000));
  ASSERT_TRUE(server_.Ping(1, 11, 1100));
  ASSERT_TRUE(server_.Ping(1, 12, 1200));
  for (int i = 0; i < 3; ++i) {
    auto ping = relay.TakeType(protocol::TypePing);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->session_id, kSid);
  }
  // 10: right; 11: right sequence, wrong timestamp; 12: never answered until the end.
  relay.SendEnvelope(protocol::TypePong, kSid, 0, protocol::SerializePingPong(10, 1000));
  relay.SendEnvelope(protocol::TypePong, kSid, 0, protocol::SerializePingPong(11, 1101));
  relay.SendEnvelope(protocol::TypePong, kSid, 0, protocol::SerializePingPong(12, 1200));
  // Pong 12 was sent last from the same socket, so once it is in, the other two have been handled
  // and the missing match for 11 is final.
  ASSERT_TRUE(server_.WaitForPong(12, 1200));
  EXPECT_TRUE(server_.PongReceived(10, 1000));
  // A pong counts only if sequence and timestamp both match: 11 came back with 1101 where 1100 was
  // sent.
  EXPECT_FALSE(server_.PongReceived(11, 1100));
  const auto pings = server_.Pings();
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[0].role, 1);
  EXPECT_TRUE(pings[0].answered);
  EXPECT_FALSE(pings[1].answered);
  EXPECT_TRUE(pings[2].answered);
}

TEST_F(FakeScriptTest, RoleSendsReachTheLatestRegistrationOfThatRole) {
  EnginePeer old_relay(server_), relay(server_), client(server_);
  old_relay.Register(1, kSid, kKey);
  client.Register(2, kSid, kKey);
  ASSERT_TRUE(server_.WaitForRegisterCount(2, 1));
  relay.Register(1, kSid, kKey);  // a new generation, from a new socket
  // The second registration must have been handled before the sends below, or they would still go
  // to the old socket.
  ASSERT_TRUE(server_.WaitForRegisterCount(1, 2));

  ASSERT_TRUE(server_.SendControl(1, wire::TypePeerStatus, Bytes{1}));
  ASSERT_TRUE(server_.SendTunnelData(1, 260, B("to relay")));
  ASSERT_TRUE(server_.SendToRole(2, B("raw")));
  auto status = relay.TakeType(protocol::TypePeerStatus);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->payload, Bytes{1});
  auto data = relay.TakeType(protocol::TypeTunnelData);
  ASSERT_TRUE(data.has_value());
  // The envelope has one byte for the tunnel id, so 260 arrives as 260 - 256 = 4.
  EXPECT_EQ(data->tunnel_id, 4);
  EXPECT_EQ(data->payload, B("to relay"));
  EXPECT_TRUE(old_relay.Pending().empty());
  // SendToRole puts the bytes on the wire with no envelope around them, so the peer cannot parse
  // them and marks the message as not valid.
  auto raw = client.Take([](const PeerMessage& m) { return !m.valid; });
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->raw, B("raw"));

  // Tunnel data from each side is kept per role and tunnel.
  relay.SendEnvelope(protocol::TypeTunnelData, kSid, 4, B("r1"));
  client.SendEnvelope(protocol::TypeTunnelData, kSid, 4, B("c1"));
  relay.SendEnvelope(protocol::TypeTunnelData, kSid, 5, B("r-other"));
  relay.SendEnvelope(protocol::TypeTunnelData, kSid, 4, B("r2"));
  ASSERT_TRUE(server_.WaitForTunnelData(1, 4, 2));
  ASSERT_TRUE(server_.WaitForTunnelData(2, 4, 1));
  EXPECT_EQ(server_.TunnelDataFrom(1, 4), (std::vector<Bytes>{B("r1"), B("r2")}));
  EXPECT_EQ(server_.TunnelDataFrom(2, 4), (std::vector<Bytes>{B("c1")}));

  // Not kept, still counted and still handled.
  server_.KeepDatagrams(false);
  const FakeRelayState before = server_.State();
  ASSERT_TRUE(server_.Ping(2, 1, 2));
  ASSERT_TRUE(client.TakeType(protocol::TypePing).has_value());
  client.SendEnvelope(protocol::TypePong, kSid, 0, protocol::SerializePingPong(1, 2));
  ASSERT_TRUE(server_.WaitForPong(1, 2));
  // The pong is the one datagram since the snapshot: the count goes up by one, while the list
  // stays as long as it was.
  EXPECT_EQ(server_.State().received_count, before.received_count + 1);
  EXPECT_EQ(server_.Count(), before.received.size());
}

TEST_F(FakeScriptTest, KeepalivesAreAnsweredForRegisteredSendersOnly) {
  server_.AnswerKeepalives();
  EnginePeer stranger(server_), relay(server_);
  relay.Register(1, kSid, kKey);
  ASSERT_TRUE(server_.WaitForRegisterCount(1, 1));
  stranger.SendEnvelope(protocol::TypeKeepalive, kSid, 0, {});
  relay.SendEnvelope(protocol::TypeKeepalive, kSid, 0, {});
  EXPECT_TRUE(relay.TakeType(protocol::TypeKeepaliveACK).has_value());
  // The relay's answer came after the stranger's keepalive was handled.
  EXPECT_TRUE(stranger.Pending().empty());
}

TEST_F(FakeScriptTest, RestartKeepsThePortsAndForgetsTheRegistrations) {
  const quint16 udp = server_.Port();
  const quint16 tcp = server_.TcpPort();
  ASSERT_NE(udp, 0);
  ASSERT_NE(tcp, 0);
  server_.AutoAck();
  EnginePeer relay(server_);
  relay.Register(1, kSid, kKey);
  ASSERT_TRUE(relay.TakeType(protocol::TypeACK).has_value());
  ASSERT_TRUE(server_.Registered(1));

  server_.Down();
  EXPECT_FALSE(server_.Registered(1));
  // Down forgets who registered, so a send to a role has no one to reach and returns false.
  EXPECT_FALSE(server_.SendToRole(1, B("x")));
  ASSERT_TRUE(server_.Up());
  EXPECT_EQ(server_.Port(), udp);
  EXPECT_EQ(server_.TcpPort(), tcp);

  // The same socket is unknown to the new server until it registers again.
  relay.SendEnvelope(protocol::TypeTunnelData, kSid, 1, B("after"));
  ASSERT_TRUE(server_.WaitFor([](const std::vector<FakeDatagram>& all) {
    return all.back().header.payload == Bytes{'a', 'f', 't', 'e', 'r'};
  }));
  EXPECT_EQ(server_.Datagrams().back().role, 0);
  relay.Register(1, kSid, kKey);
  EXPECT_TRUE(relay.TakeType(protocol::TypeACK).has_value());
  EXPECT_TRUE(server_.Registered(1));
  // The count runs on across the restart, though the registration itself does not.
  EXPECT_EQ(server_.RegisterCount(1), 2u);

  ASSERT_TRUE(server_.Restart());
  QTcpSocket probe;
  probe.connectToHost(QHostAddress(QHostAddress::LocalHost), tcp);
  EXPECT_TRUE(WaitUntil([&] { return probe.state() == QAbstractSocket::ConnectedState; }));
  // The probe's own state only shows that the system accepted the connection; this shows that the
  // new server took it.
  EXPECT_TRUE(server_.WaitForState([](const FakeRelayState& s) { return s.tcp.size() == 1; }));
}

TEST_F(FakeScriptTest, ForgetLeavesTheSocketOpenAndTheSenderUnknownUntilItRegistersAgain) {
  server_.AutoAck();
  // Keepalive answers are on, so the silence after Forget can come only from the sender being
  // unknown.
  server_.AnswerKeepalives();
  EnginePeer relay(server_);
  relay.Register(1, kSid, kKey);
  ASSERT_TRUE(relay.TakeType(protocol::TypeACK).has_value());
  QTcpSocket tunnel;
  tunnel.connectToHost(QHostAddress(QHostAddress::LocalHost), server_.TcpPort());
  ASSERT_TRUE(WaitUntil([&] { return tunnel.state() == QAbstractSocket::ConnectedState; }));
  ASSERT_TRUE(server_.WaitForState([](const FakeRelayState& s) { return s.tcp.size() == 1; }));

  server_.Forget();
  EXPECT_FALSE(server_.Registered(1));
  EXPECT_TRUE(WaitUntil([&] { return tunnel.state() == QAbstractSocket::UnconnectedState; }))
      << "the TCP connection outlived the forgetting";
  // Keepalives of the forgotten sender reach the server without a refusal and go unanswered.
  relay.SendEnvelope(protocol::TypeKeepalive, kSid, 0, {});
  ASSERT_TRUE(server_.WaitFor([](const std::vector<FakeDatagram>& all) {
    return !all.empty() && all.back().header.type == protocol::TypeKeepalive && all.back().role == 0;
  }));
  relay.Register(1, kSid, kKey);
  // The first answer after the keepalive is the registration's.
  const auto answer = relay.Take([](const PeerMessage& m) {
    return m.type == protocol::TypeACK || m.type == protocol::TypeKeepaliveACK;
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, protocol::TypeACK) << "the forgotten sender's keepalive was answered";
  EXPECT_TRUE(server_.Registered(1));
}

TEST_F(FakeScriptTest, DropsAndReorderingInEachDirection) {
  EnginePeer relay(server_);
  relay.Register(1, kSid, kKey);
  ASSERT_TRUE(server_.WaitForRegisterCount(1, 1));

  // On the way in: "a" is held back behind "b", "c" is lost.
  server_.SetInboundDelayRule(
      [](const FakeDatagram& d) { return d.header.payload == Bytes{'a'} ? 150 : 0; });
  server_.SetDropRule([](const FakeDatagram& d) { return d.header.payload == Bytes{'c'}; });
  for (const char* p : {"a", "b", "c", "d"}) {
    relay.SendEnvelope(protocol::TypeTunnelData, kSid, 1, B(p));
  }
  ASSERT_TRUE(server_.WaitForTunnelData(1, 1, 3));
  // "b" and "d" pass at once, and "a" follows after its delay.
  EXPECT_EQ(server_.TunnelDataFrom(1, 1), (std::vector<Bytes>{B("b"), B("d"), B("a")}));
  ASSERT_EQ(server_.Dropped().size(), 1u);
  EXPECT_EQ(server_.Dropped()[0].header.payload, B("c"));

  // On the way out: "x" is held back behind "y", "z" is lost.
  server_.SetDelayRule([](const Bytes& out) { return out.back() == 'x' ? 150 : 0; });
  // Outbound rules get the whole datagram as bytes; its last byte is the payload's, which here is
  // the single letter.
  server_.SetOutboundDropRule([](const Bytes& out) { return out.back() == 'z'; });
  // The call succeeds for "z" too: a rule that loses the datagram is not reported to the sender.
  for (const char* p : {"x", "y", "z", "w"}) ASSERT_TRUE(server_.SendTunnelData(1, 1, B(p)));
  std::vector<Bytes> got;
  for (int i = 0; i < 3; ++i) {
    auto m = relay.TakeType(protocol::TypeTunnelData);
    ASSERT_TRUE(m.has_value());
    got.push_back(m->payload);
  }
  EXPECT_EQ(got, (std::vector<Bytes>{B("y"), B("w"), B("x")}));
  // "x" was delayed and has arrived, so "z", sent without a delay, is lost and not just late.
  EXPECT_TRUE(relay.Pending().empty());
}

}  // namespace
}  // namespace quibo::testsupport::fake_relay_script_test
