// Bridging mode: two plain UDP sockets play a relay and a client of one session.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fakes/fake_relay_test_peer.h"
#include "protocol/messages.h"
#include "support/fake_relay_server.h"

namespace quibo::testsupport::fake_relay_bridge_test {
namespace {

// Exercises the relay server's bridging mode, in which it passes tunnel data between a relay (role
// 1) and a client (role 2) of one session. The session key must be set first; once both sides have
// registered with it, the server reports each peer as up and asks both to open a tunnel. Data
// crosses only after each side has also proved its tunnel with RegisterTunnel. The tests walk this
// order, then disturb it with wrong keys, unknown senders, a restart and a disconnect, and compare
// what arrives with the server's counters.
constexpr std::uint32_t kSid = 0x0C0FFEE0;
const std::string kKey = "bridge-key";

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives each test a fresh server that knows the session's key. Bridging is left off, so a test
// calls EnableBridge itself before any side registers.
class FakeBridgeTest : public ::testing::Test {
 protected:
  FakeBridgeTest() { server_.SetSessionKey(kSid, kKey); }

  // Registers both sides (relay first) and takes the pairing messages off their queues.
  void Pair(EnginePeer& relay, EnginePeer& client) {
    relay.Register(1, kSid, kKey);
    ASSERT_TRUE(relay.TakeType(protocol::TypeACK).has_value());
    client.Register(2, kSid, kKey);
    ASSERT_TRUE(client.TakeType(protocol::TypeACK).has_value());
    // Both requests in hand mean that the server has paired the two sides. Neither tunnel is
    // proved yet; the tests do that themselves.
    ASSERT_TRUE(relay.TakeType(protocol::TypeOpenTunnel).has_value());
    ASSERT_TRUE(client.TakeType(protocol::TypeOpenTunnel).has_value());
  }
  // Tunnel data sent by one side, as the other receives it; no value when nothing came.
  std::optional<PeerMessage> Across(EnginePeer& from, std::uint8_t from_tunnel, EnginePeer& to,
                                    const Bytes& data) {
    from.SendEnvelope(protocol::TypeTunnelData, kSid, from_tunnel, data);
    // The match is on type and exact payload, not on tunnel id or session, so a caller that cares
    // checks those on the result. Give each call its own payload, or a late copy of an earlier one
    // could match. Where nothing is expected, the call uses up the whole wait.
    return to.Take(
        [&](const PeerMessage& m) {
          return m.type == protocol::TypeTunnelData && m.payload == data;
        },
        1000);
  }

  FakeRelayServer server_;
};

TEST_F(FakeBridgeTest, PairsRelayAndClientAndOpensTheirTunnels) {
  server_.EnableBridge();
  EnginePeer relay(server_), client(server_);
  relay.Register(1, kSid, kKey);
  ASSERT_TRUE(relay.TakeType(protocol::TypeACK).has_value());
  auto wait = relay.TakeType(protocol::TypeWaitPeer);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(wait->session_id, kSid);

  client.Register(2, kSid, kKey);
  EXPECT_TRUE(client.TakeType(protocol::TypeACK).has_value());
  for (EnginePeer* side : {&relay, &client}) {
    auto up = side->TakeType(protocol::TypePeerStatus);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(protocol::ParsePeerStatus(up->payload)->Status, protocol::PeerStatusUp);
  }
  struct Want {
    EnginePeer* side;
    std::uint8_t kind;
    std::uint16_t local_port;
    const char* target;
  };
  // What EnableBridge sets up when called without a config: tunnel 1 on both sides, with a
  // different kind, local port and target for each.
  for (const Want& w : {Want{&relay, 1, 14550, "@mavlink"}, Want{&client, 2, 14551, "127.0.0.1:14550"}}) {
    auto open = w.side->TakeType(protocol::TypeOpenTunnel);
    ASSERT_TRUE(open.has_value());
    auto t = protocol::ParseOpenTunnel(open->payload);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->TunnelID, 1);
    EXPECT_EQ(t->Type, w.kind);
    EXPECT_EQ(t->ServerPort, server_.Port());
    EXPECT_EQ(t->LocalPort, w.local_port);
    EXPECT_EQ(t->TargetAddr, w.target);
    EXPECT_EQ(open->session_id, kSid);
  }
  EXPECT_TRUE(server_.ProofFailures().empty());
}

TEST_F(FakeBridgeTest, ForwardsOnlyOnceBothSidesProvedTheirTunnel) {
  struct Case {
    const char* name;
    std::uint16_t relay_id, client_id;
    bool keep;  // off: unrecorded tunnel data takes the fast path (re-headed in place)
  };
  for (const Case& c : {Case{"same id", 1, 1, true}, Case{"ids differ, one above 255", 7, 300, true},
                        Case{"ids differ, unrecorded", 7, 300, false}}) {
    SCOPED_TRACE(c.name);
    FakeRelayServer server;
    server.SetSessionKey(kSid, kKey);
    server.KeepDatagrams(c.keep);
    FakeBridgeConfig cfg;
    cfg.relay_tunnel_id = c.relay_id;
    cfg.client_tunnel_id = c.client_id;
    server.EnableBridge(cfg);
    EnginePeer relay(server), client(server);
    relay.Register(1, kSid, kKey);
    client.Register(2, kSid, kKey);
    auto r_open = relay.TakeType(protocol::TypeOpenTunnel);
    auto c_open = client.TakeType(protocol::TypeOpenTunnel);
    ASSERT_TRUE(r_open && c_open);
    EXPECT_EQ(protocol::ParseOpenTunnel(r_open->payload)->TunnelID, c.relay_id);
    EXPECT_EQ(protocol::ParseOpenTunnel(c_open->payload)->TunnelID, c.client_id);
    // The open request carries the full 16-bit id, the envelope of tunnel data just one byte: 300
    // & 0xFF is 44, while 7 stays 7.
    const auto rt = static_cast<std::uint8_t>(c.relay_id & 0xFF);
    const auto ct = static_cast<std::uint8_t>(c.client_id & 0xFF);

    relay.SendEnvelope(protocol::TypeTunnelData, kSid, rt, B("early"));
    relay.RegisterTunnel(1, kSid, kKey, rt);
    // Waits for the relay's proof to count, so that the next datagram meets exactly the half-open
    // state: relay proved, client not.
    ASSERT_TRUE(server.WaitForTunnelRegistered(1, rt));
    relay.SendEnvelope(protocol::TypeTunnelData, kSid, rt, B("half"));
    client.RegisterTunnel(2, kSid, "not-the-key", ct);  // refused
    client.RegisterTunnel(2, kSid, kKey, ct);
    ASSERT_TRUE(server.WaitForTunnelRegistered(2, ct));

    auto down = Across(relay, rt, client, B("\xfd\x09" "telemetry"));
    ASSERT_TRUE(down.has_value());
    // The id is rewritten on the way: the relay sent its own, and the client sees the client's,
    // which is 44 in the cases with 300.
    EXPECT_EQ(down->tunnel_id, ct);
    EXPECT_EQ(down->session_id, kSid);
    // The literal is split because c is a hex digit: written together, the escape would run on
    // into the word.
    auto up = Across(client, ct, relay, B("\xfd\x21" "command"));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->tunnel_id, rt);
    // Held back before both proofs, never delivered later.
    for (const PeerMessage& m : client.Pending()) {
      EXPECT_NE(m.payload, B("early"));
      EXPECT_NE(m.payload, B("half"));
    }
    const FakeRelayState s = server.State();
    EXPECT_EQ(s.bridge_forwarded, 2u);
    EXPECT_EQ(s.bridge_held, 2u);
    EXPECT_EQ(s.received.size(), c.keep ? s.received_count : 0u);
    // The one failure is the client's proof with the wrong key; the sound proof after it still
    // registered the tunnel.
    ASSERT_EQ(server.ProofFailures().size(), 1u);
    EXPECT_EQ(server.ProofFailures()[0].kind, "tunnel-register");
  }
}

TEST_F(FakeBridgeTest, StrangersAndBadProofsAreIgnored) {
  server_.EnableBridge();
  EnginePeer relay(server_), client(server_), stranger(server_), forger(server_);
  Pair(relay, client);
  relay.RegisterTunnel(1, kSid, kKey, 1);
  client.RegisterTunnel(2, kSid, kKey, 1);
  ASSERT_TRUE(server_.WaitForTunnelRegistered(2, 1));

  forger.Register(2, kSid, "guess");
  auto nack = forger.TakeType(protocol::TypeRegisterNACK);
  ASSERT_TRUE(nack.has_value());
  EXPECT_EQ(nack->payload, B(kFakeBadAuthReason));
  forger.RegisterTunnel(2, kSid, kKey, 1);  // a sound tunnel proof does not make up for it

  // Neither sender is registered, so their data is dropped even though tunnel 1 is open between
  // the real pair.
  EXPECT_FALSE(Across(stranger, 1, relay, B("injected")).has_value());
  EXPECT_FALSE(Across(forger, 1, relay, B("forged")).has_value());
  stranger.SendEnvelope(protocol::TypeKeepalive, kSid, 0, {});
  // The real client is still paired and its traffic still passes.
  EXPECT_TRUE(Across(client, 1, relay, B("genuine")).has_value());
  // The genuine datagram was sent after the stranger's keepalive and has already come through, so
  // an answer to the keepalive would be due by now.
  EXPECT_TRUE(stranger.Pending().empty());
  // Two data datagrams, the forger's tunnel proof and the keepalive.
  EXPECT_EQ(server_.State().bridge_ignored, 4u);
}

TEST_F(FakeBridgeTest, AfterARestartTrafficWaitsForNewRegistrations) {
  server_.EnableBridge();
  EnginePeer relay(server_), client(server_);
  Pair(relay, client);
  relay.RegisterTunnel(1, kSid, kKey, 1);
  client.RegisterTunnel(2, kSid, kKey, 1);
  ASSERT_TRUE(server_.WaitForTunnelRegistered(2, 1));
  ASSERT_TRUE(Across(relay, 1, client, B("before")).has_value());
  // Shows that the bridge answers keepalives of a registered side, which gives the silence after
  // the restart its meaning.
  relay.SendEnvelope(protocol::TypeKeepalive, kSid, 0, {});
  ASSERT_TRUE(relay.TakeType(protocol::TypeKeepaliveACK).has_value());

  ASSERT_TRUE(server_.Restart());
  EXPECT_FALSE(Across(relay, 1, client, B("lost")).has_value());
  relay.SendEnvelope(protocol::TypeKeepalive, kSid, 0, {});
  client.RegisterTunnel(2, kSid, kKey, 1);  // from a sender the new server does not know
  EXPECT_FALSE(Across(client, 1, relay, B("lost too")).has_value());
  // Counted here: the data "lost", the keepalive, the client's tunnel proof and the data "lost
  // too".
  EXPECT_EQ(server_.State().bridge_ignored, 4u);
  EXPECT_TRUE(relay.Pending().empty());  // not even a keepalive answer

  // Both engines register again, as after their silence limit, and prove their tunnels.
  Pair(relay, client);
  relay.RegisterTunnel(1, kSid, kKey, 1);
  client.RegisterTunnel(2, kSid, kKey, 1);
  ASSERT_TRUE(server_.WaitForTunnelRegistered(1, 1));
  ASSERT_TRUE(server_.WaitForTunnelRegistered(2, 1));
  EXPECT_TRUE(Across(relay, 1, client, B("again")).has_value());
  EXPECT_TRUE(Across(client, 1, relay, B("and back")).has_value());
}

TEST_F(FakeBridgeTest, GoodbyeTellsTheOtherSide) {
  server_.EnableBridge();
  EnginePeer relay(server_), client(server_);
  Pair(relay, client);
  relay.RegisterTunnel(1, kSid, kKey, 1);
  client.RegisterTunnel(2, kSid, kKey, 1);
  ASSERT_TRUE(server_.WaitForTunnelRegistered(2, 1));
  // Pairing sent the relay an Up status too; clearing what it has so far leaves the disconnect's
  // status as the next one to take.
  relay.Forget();

  client.SendEnvelope(protocol::TypeDisconnect, kSid, 0, Bytes{0});
  auto down = relay.TakeType(protocol::TypePeerStatus);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(protocol::ParsePeerStatus(down->payload)->Status, protocol::PeerStatusDown);
  EXPECT_FALSE(server_.Registered(2));
  // The relay dropped its tunnel on that: its data waits for a new pairing and a new proof.
  client.Register(2, kSid, kKey);
  ASSERT_TRUE(client.TakeType(protocol::TypeOpenTunnel).has_value());
  client.RegisterTunnel(2, kSid, kKey, 1);
  ASSERT_TRUE(server_.WaitForTunnelRegistered(2, 1));
  EXPECT_FALSE(Across(relay, 1, client, B("held")).has_value());
  // A new tunnel proof is all the relay needs here; its registration outlived the client's
  // goodbye.
  relay.RegisterTunnel(1, kSid, kKey, 1);
  ASSERT_TRUE(server_.WaitForTunnelRegistered(1, 1));
  EXPECT_TRUE(Across(relay, 1, client, B("passes")).has_value());
}

}  // namespace
}  // namespace quibo::testsupport::fake_relay_bridge_test
