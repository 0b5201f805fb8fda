/*
 * Feeds control messages and raw datagrams straight into a client and checks three things: the
 * lines it logs, the tunnels in its table and the datagrams that reach a fake server. Answers
 * arrive asynchronously, so a test first waits with server_.WaitFor() and then reads what was
 * sent. To show that something was not sent, a test calls flushWithPing() first, because an empty
 * list proves nothing while traffic may still be on its way. Time comes from clock_, which moves
 * when a test advances it, so ack times can be compared exactly.
 */
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "clientrun/clientrun.h"

namespace quibo::clientrun::testing {
namespace {

using std::chrono::seconds;

// One message and the complete log it must produce. The lines are compared as a whole list, so an
// empty list asserts silence.
struct ControlCase {
  const char* name;
  std::uint8_t type;
  Bytes payload;
  std::vector<std::string> lines;
};

// Every message the server may send to a client, with short and unknown payloads: each one is a
// sign of life, whatever it holds.
TEST_F(ClientTest, EveryControlMessageIsLoggedAndRefreshesTheAckTime) {
  // The server's reason is appended directly to this prefix, so a rejection with an empty payload
  // ends in the colon and the space.
  const std::string rejected = "ERROR: Registration rejected by server: ";
  const std::string hint = "ERROR: Check your -api-key and -session flags";
  // In "open target cut" the length byte 5 promises five target bytes and one follows. A peer
  // status of 2 reads as disconnected, just like 0. A peer timeout too short to hold its two bytes
  // is ignored in silence, while a short tunnel timeout is logged. Unknown types are printed as
  // two hex digits, so 34 appears as 22 and 1 as 01.
  const ControlCase cases[] = {
      {"ack", 16, {}, {"Registered with server"}},
      {"open short", 17, Bytes(7, 0), {"Invalid OPEN_TUNNEL: truncated packet"}},
      {"open target cut", 17, Bytes{0, 1, 2, 0, 1, 0, 1, 5, 'a'},
       {"Invalid OPEN_TUNNEL: truncated packet"}},
      {"close short", 18, Bytes{1}, {"Invalid CLOSE_TUNNEL: truncated packet"}},
      {"close unknown", 18, u16(77), {}},
      {"peer short", 19, {}, {"Invalid PEER_STATUS: truncated packet"}},
      {"peer up", 19, Bytes{1}, {"Proxy connected"}},
      {"peer down", 19, Bytes{0}, {"Proxy disconnected"}},
      {"peer 2", 19, Bytes{2}, {"Proxy disconnected"}},
      {"wait peer", 20, {}, {"Waiting for proxy..."}},
      {"keepalive ack", 21, {}, {}},
      {"ping short", 22, Bytes(9, 1), {"Invalid PING: truncated packet"}},
      {"peer timeout empty", 23, {}, {}},
      {"peer timeout 1", 23, Bytes{0}, {}},
      {"peer timeout 30", 23, Bytes{0x00, 0x1E}, {"Peer timeout: 30 seconds"}},
      {"tunnel timeout short", 24, Bytes{3}, {"Invalid TUNNEL_TIMEOUT: truncated packet"}},
      {"tunnel timeout unknown", 24, u16(3), {}},
      {"register nack empty", 25, {}, {rejected, hint}},
      {"register nack", 25, text("bad key"), {rejected + "bad key", hint}},
      {"request nack short", 33, Bytes{0, 1}, {"Invalid REQUEST_TUNNEL_NACK: truncated packet"}},
      {"recording", 34, Bytes{1}, {"Unknown message type: 22"}},
      {"rtsp reconnect", 36, {}, {"Unknown message type: 24"}},
      {"detection arm", 53, Bytes(7, 0), {"Unknown message type: 35"}},
      {"detection disarm", 54, {}, {"Unknown message type: 36"}},
      {"register echoed", 1, {}, {"Unknown message type: 01"}},
      {"unknown", 0xEE, Bytes{1, 2, 3}, {"Unknown message type: ee"}},
  };
  for (const auto& c : cases) {
    // The step gives each row its own time. Without it, a message that failed to refresh the ack
    // time would still match the value left by the row before.
    clock_.Advance(seconds(7));
    log_.Clear();
    control(c.type, c.payload);
    EXPECT_EQ(client_->lastAckTime(), clock_.Now()) << c.name;
    EXPECT_EQ(log_.Messages(), c.lines) << c.name;
  }
  // Neither the truncated opens nor the close and timeout for unknown ids may leave an entry
  // behind.
  EXPECT_TRUE(client_->tunnels().empty());
}

// Nothing in this test sets the ack time beforehand, so an empty value after each row is enough to
// show that the datagram was not taken as a sign of life.
TEST_F(ClientTest, WhatIsNoControlMessageLeavesTheAckTimeAlone) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string line;
  };
  // The header takes nine bytes, so the three-byte runt fails on length before its content
  // matters. A wrong version byte is reported as an invalid payload. The last row has type 16,
  // which is logged as a registration when it comes through control(), but on tunnel 5 it is an
  // unexpected type.
  const Case cases[] = {
      {"runt", Bytes{'Q', 'B', 2}, "Invalid v2 envelope (3 bytes): truncated packet"},
      {"magic", Bytes{'X', 'B', 2, 16, 0, 0, 0, 0, 0}, "Invalid v2 envelope (9 bytes): invalid magic bytes"},
      {"version", Bytes{'Q', 'B', 1, 16, 0, 0, 0, 0, 0}, "Invalid v2 envelope (9 bytes): invalid payload"},
      {"tunnel non-data", BuildFakeEnvelope(16, kSession, 5), "Tunnel 5: unexpected v2 type 0x10"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    client_->handleDatagram(c.datagram);
    EXPECT_FALSE(client_->lastAckTime().has_value()) << c.name;
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.line}) << c.name;
  }
  // Tunnel data for nobody: counted, dropped without a line.
  log_.Clear();
  // The five payload bytes are added to the total although tunnel 9 is not in the table, but they
  // do not count as tunnel activity.
  client_->handleDatagram(BuildFakeEnvelope(48, kSession, 9, Bytes(5, 1)));
  EXPECT_EQ(client_->tunnelBytesFromServer(), 5u);
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_FALSE(client_->lastTunnelActivity().has_value());
}

// The payload is a big-endian request id followed by one reason byte, so 01 00 is request 256.
// Bytes after the reason are ignored, as the 0xFF in the third row shows, and reason 0 is named
// "unknown".
TEST_F(ClientTest, RequestTunnelNackIsKeptAndNamed) {
  struct Case {
    Bytes payload;
    std::string line;
  };
  const Case cases[] = {
      {Bytes{0, 9, 1}, "RTSP tunnel rejected by server: client not connected (reqID=9)"},
      {Bytes{0x01, 0x00, 2}, "RTSP tunnel rejected by server: server ports exhausted (reqID=256)"},
      {Bytes{0, 3, 3, 0xFF}, "RTSP tunnel rejected by server: duplicate request (reqID=3)"},
      {Bytes{0, 4, 0}, "RTSP tunnel rejected by server: unknown (reqID=4)"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    control(33, c.payload);
    ASSERT_TRUE(client_->lastTunnelNACK().has_value());
    // The client is shared by all rows, so matching this row's id also shows that a later NACK
    // replaces the one kept before.
    EXPECT_EQ(client_->lastTunnelNACK()->RequestID, GetU16(c.payload.data()));
    EXPECT_EQ(client_->lastTunnelNACK()->Reason, c.payload[2]);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.line});
  }
}

TEST_F(ClientTest, PingIsAnsweredWithTheFirstTenBytesUnderOurSession) {
  // Twelve bytes go in and ten come back, without 0xAA and 0xBB. With the nine-byte header the
  // answer is 19 bytes long.
  const Bytes payload{0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB};
  control(22, payload);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 6).empty(); }));
  auto pong = sentOfType(6).at(0);
  EXPECT_EQ(pong.bytes.size(), 19u);
  EXPECT_EQ(pong.header.session_id, kSession);
  EXPECT_EQ(pong.header.tunnel_id, 0);
  EXPECT_EQ(pong.header.payload, Bytes(payload.begin(), payload.begin() + 10));
}

// Control characters in the server's text are written as \x and two hex digits, which keeps one
// message on one line. The backslash is escaped too, so that literal text cannot be mistaken for
// an escape.
TEST_F(ClientTest, RegisterNackTextCannotForgeLines) {
  const std::string forged = "x\n2026/01/01 00:00:00.000000 Registered with server\r\x1b[2J\\";
  control(25, text(forged));
  control(25, text(std::string(1000, 'a')));
  auto m = log_.Messages();
  // Each rejection logs two lines, the reason and the hint about the flags, so the reasons are at
  // indexes 0 and 2.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0],
            "ERROR: Registration rejected by server: x\\x0a2026/01/01 00:00:00.000000 Registered "
            "with server\\x0d\\x1b[2J\\x5c");
  // Of the 1000 characters, 200 are kept and three dots mark the cut.
  EXPECT_EQ(m[2], "ERROR: Registration rejected by server: " + std::string(200, 'a') + "...");
}

// One open message with the listen addresses in force when it arrives. The value "fixture" for
// mavlinkListen keeps the address the fixture has chosen.
struct PortCase {
  const char* name;
  std::uint8_t kind;
  std::string mavlinkListen;
  std::string rtspListen;
  std::uint16_t announced;
  std::uint16_t stored;  // 0xFFFF: the MAVLink listen port of the fixture
};

class LocalPortReplacement : public ClientTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(LocalPortReplacement, FollowsTheListenAddress) {
  const PortCase& c = GetParam();
  // The addresses go into cfg_ before rebuild() and the open message follows it, so that the
  // tunnel is opened under this row's configuration.
  cfg_.MavlinkListen = c.mavlinkListen == "fixture" ? cfg_.MavlinkListen : c.mavlinkListen;
  cfg_.RTSPListen = c.rtspListen;
  rebuild();
  control(17, openTunnel(4, c.kind, 40000, c.announced, "@mavlink"));
  ASSERT_EQ(client_->tunnels().count(4), 1u);
  // The fixture's port is known only at run time, while the parameter rows are built before any
  // fixture exists, hence the 0xFFFF marker.
  const std::uint16_t want = c.stored == 0xFFFF ? mavPort_ : c.stored;
  EXPECT_EQ(client_->tunnels().at(4)->LocalPort, want);
  EXPECT_EQ(client_->tunnels().at(4)->ServerPort, 40000);
  EXPECT_EQ(client_->tunnels().at(4)->TargetAddr, "@mavlink");
}

// Kind 2 takes its port from the MAVLink listen address and kind 4 from the RTSP one, also after a
// bracketed IPv6 host. If that address is empty or its port is missing, not a number or zero, the
// announced port stays. Kind 5 keeps the announced port even when an RTSP address is set.
INSTANTIATE_TEST_SUITE_P(
    Ports, LocalPortReplacement,
    ::testing::Values(PortCase{"mavlink_replaced", 2, "fixture", "", 5760, 0xFFFF},
                      PortCase{"mavlink_empty", 2, "", "", 5760, 5760},
                      PortCase{"mavlink_no_port", 2, "127.0.0.1", "", 5760, 5760},
                      PortCase{"mavlink_bad_port", 2, "127.0.0.1:x1", "", 5760, 5760},
                      PortCase{"mavlink_zero_port", 2, "127.0.0.1:0", "", 5760, 5760},
                      PortCase{"rtsp_replaced", 4, "fixture", "127.0.0.1:5554", 9000, 5554},
                      PortCase{"rtsp_v6", 4, "fixture", "[::1]:8554", 9000, 8554},
                      PortCase{"rtsp_empty", 4, "fixture", "", 9000, 9000},
                      PortCase{"forward_kept", 5, "fixture", "127.0.0.1:5554", 5600, 5600}),
    [](const auto& info) { return std::string(info.param.name); });

// The answers the server gets for each kind of tunnel, and what stays in the table.
TEST_F(ClientTest, EveryKindIsAnsweredAndStored) {
  struct Case {
    std::uint16_t id;
    std::uint8_t kind;
    std::uint8_t answer;  // 2 ready, 3 error
    std::string error;    // full error text before the cut to 32 bytes
    int readyPort = -1;   // the port a ready answer carries; -1: the MAVLink endpoint's
  };
  // Every row is opened with local port 2000. Kind 5 reports that port back, while kind 2 reports
  // the MAVLink endpoint's port, which replaced it.
  const Case cases[] = {
      {11, 1, 3, "unsupported tunnel type for client: 1 (expected LISTEN or FORWARD types)"},
      {12, 3, 3, "unsupported tunnel type for client: 3 (expected LISTEN or FORWARD types)"},
      {13, 4, 3, "RTSP listener not running"},
      {14, 5, 2, "", 2000},
      {15, 2, 2, ""},
  };
  for (const auto& c : cases) control(17, openTunnel(c.id, c.kind, 1000, 2000, "t"));
  // Ready and error answers are counted together because either one settles a tunnel. That each id
  // got exactly one is checked further down.
  ASSERT_TRUE(server_.WaitFor([](auto& all) {
    return OfType(all, 2).size() + OfType(all, 3).size() >= 5;
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A tunnel whose opening was answered with an error stays in the table as well.
    EXPECT_EQ(client_->tunnels().count(c.id), 1u);
    std::vector<FakeDatagram> answers;
    for (const auto& d : server_.Datagrams()) {
      // The size is tested before the id is read, since GetU16 needs two bytes.
      if ((d.header.type == 2 || d.header.type == 3) && d.header.payload.size() >= 2 &&
          GetU16(d.header.payload.data()) == c.id) {
        answers.push_back(d);
      }
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].header.type, c.answer);
    if (c.answer == 3) {
      // An error answer is the id and a text field of exactly 32 bytes. "RTSP listener not
      // running" has 25 characters and is followed by seven zeros; longer texts are cut here but
      // logged in full.
      Bytes want = u16(c.id);
      Bytes msg = text(c.error.substr(0, 32));
      msg.resize(32, 0);
      want.insert(want.end(), msg.begin(), msg.end());
      EXPECT_EQ(answers[0].header.payload, want);
      EXPECT_TRUE(logged("Tunnel " + std::to_string(c.id) + " failed: " + c.error));
    } else {
      const int port = c.readyPort >= 0 ? c.readyPort : mavPort_;
      // All ids are below 256, so the high byte is written as 0. For tunnel 14 and port 2000,
      // which is 0x07D0, the payload is 00 0E 07 D0.
      EXPECT_EQ(answers[0].header.payload,
                Bytes({0, static_cast<std::uint8_t>(c.id), static_cast<std::uint8_t>(port >> 8),
                       static_cast<std::uint8_t>(port)}));
    }
  }
  EXPECT_TRUE(logged("Opening tunnel: id=15 type=2 server_port=1000 local_port=" +
                     std::to_string(mavPort_)));
  const ClientStatus s = client_->Status(clock_.Now());
  EXPECT_TRUE(s.RTSP.Connected);
  EXPECT_EQ(s.RTP.TunnelCount, 1);
}

// Reopens one id three times: unchanged, with another target and with another kind. The counts of
// ready answers run on through the test, so each rebuild must add exactly one.
TEST_F(ClientTest, ReopenedTunnelReRegistersWhenUnchangedAndIsRebuiltOtherwise) {
  control(17, openTunnel(9, 2, 1, 5760, "@mavlink"));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 2).size() == 1; }));
  // The scope shows whether the tunnel was rebuilt: the same pointer means it was kept. Holding it
  // here also lets the test see it cancelled after the table entry has been replaced.
  ScopePtr first = client_->tunnels().at(9)->scope;
  const std::size_t regsBefore = sentOfType(49).size();  // the endpoint's own registration

  // Same kind, port after replacement and target: three registrations, nothing else.
  log_.Clear();
  // The announced port changes from 5760 to 5999, yet both are replaced by the listen port, so the
  // tunnel counts as unchanged. The new server port 777 is not part of the comparison and the
  // stored 1 remains.
  control(17, openTunnel(9, 2, 777, 5999, "@mavlink"));
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{
                "Tunnel 9 already exists, re-registering for relay (qib-6enx post-reconnect heal)"});
  EXPECT_EQ(client_->tunnels().at(9)->scope, first);
  EXPECT_EQ(client_->tunnels().at(9)->ServerPort, 1);
  ASSERT_TRUE(server_.WaitFor(
      [&](auto& all) { return OfType(all, 49).size() == regsBefore + 3; }));
  // The proof is not computed over the packet's own bytes: its input has 02 where the packet has
  // type 0x31, and it leaves out the payload byte 02.
  const QByteArray want = QByteArray("QB\x02\x31\x0A\x0B\x0C\x0D\x09\x02", 10) +
                          mac(QByteArray("QB\x02\x02\x0A\x0B\x0C\x0D\x09", 9));
  for (const auto& d : sentOfType(49)) EXPECT_EQ(qbytes(d.bytes), want);
  // WaitFor() returns as soon as the third registration is in. The flush gives a fourth one, or a
  // second ready answer, the chance to show up before the counts are checked.
  flushWithPing();
  EXPECT_EQ(sentOfType(2).size(), 1u);
  EXPECT_EQ(sentOfType(49).size(), regsBefore + 3);

  // Another target under the same id: the old endpoint goes, a new one binds the same port.
  log_.Clear();
  control(17, openTunnel(9, 2, 1, 5760, "@other"));
  EXPECT_TRUE(first->Cancelled());
  EXPECT_TRUE(logged("Tunnel 9 re-declared as type=2 local_port=" + std::to_string(mavPort_) +
                     " target=@other (was type=2 local_port=" + std::to_string(mavPort_) +
                     " target=@mavlink) — rebuilding"));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 2).size() == 2; }));
  // An error answer here would mean that the new endpoint could not bind, so the old one must have
  // released the port before the new start.
  EXPECT_TRUE(sentOfType(3).empty());

  // Another kind: the endpoint is torn down and its port is free again.
  control(17, openTunnel(9, 5, 1, 5760, "@other"));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 2).size() == 3; }));
  EXPECT_TRUE(sentOfType(3).empty());
  EXPECT_EQ(client_->tunnels().at(9)->Type, 5);
  EXPECT_TRUE(portFree(mavPort_));
}

TEST_F(ClientTest, TunnelDroppedBeforeItsStartBindsNothing) {
  control(17, openTunnel(6, 2, 1, 5760, "@mavlink"));
  control(18, u16(6));  // before the loop has run the start
  EXPECT_TRUE(logged("Dropped tunnel: id=6 reason=closed"));
  flushWithPing();
  // Runs the event loop a little longer, so that a start still queued for the dropped tunnel would
  // get its turn and be noticed.
  QTest::qWait(20);
  EXPECT_TRUE(sentOfType(2).empty());
  EXPECT_TRUE(sentOfType(3).empty());
  EXPECT_TRUE(sentOfType(49).empty());
  EXPECT_TRUE(portFree(mavPort_));
}

TEST_F(ClientTest, PeerDownTearsEveryTunnelDown) {
  control(17, openTunnel(1, 2, 1, 5760, "@mavlink"));
  control(17, openTunnel(2, 5, 1, 5600, "@rtp"));
  control(17, openTunnel(3, 4, 1, 9000, "@rtsp"));
  // The third tunnel gets an error because no RTSP listener runs here, but it stays in the table
  // and is torn down with the others.
  ASSERT_TRUE(server_.WaitFor(
      [](auto& all) { return OfType(all, 2).size() == 2 && OfType(all, 3).size() == 1; }));
  // Shows that the endpoint really holds the port; otherwise finding it free at the end would
  // prove nothing.
  EXPECT_FALSE(portFree(mavPort_));
  // The scopes are copied out first because the teardown empties the table they are reached
  // through.
  std::vector<ScopePtr> scopes;
  for (auto& [id, t] : client_->tunnels()) scopes.push_back(t->scope);
  ASSERT_EQ(scopes.size(), 3u);

  control(19, Bytes{1});
  EXPECT_EQ(client_->tunnels().size(), 3u);

  log_.Clear();
  const std::size_t sent = server_.Count();
  control(19, Bytes{0});
  // The whole log is compared, so tearing down three tunnels this way adds no "Dropped tunnel"
  // line for any of them.
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"Proxy disconnected"});
  EXPECT_TRUE(client_->tunnels().empty());
  for (auto& s : scopes) EXPECT_TRUE(s->Cancelled());
  EXPECT_TRUE(portFree(mavPort_));
  flushWithPing();
  EXPECT_EQ(server_.Count(), sent + 1);  // only the PONG
  // The tunnels' scopes end here while the client's own goes on, so the client keeps running
  // without its peer.
  EXPECT_FALSE(client_->scope()->Cancelled());
}

// Both messages carry just the tunnel id and lead to the same removal; they differ in the logged
// reason.
TEST_F(ClientTest, CloseAndTimeoutDropOneTunnel) {
  control(17, openTunnel(7, 5, 1, 5600, "a"));
  control(17, openTunnel(8, 5, 1, 5602, "b"));
  ScopePtr s7 = client_->tunnels().at(7)->scope;
  control(18, u16(7));
  control(24, u16(8));
  EXPECT_TRUE(s7->Cancelled());
  EXPECT_TRUE(client_->tunnels().empty());
  EXPECT_TRUE(logged("Dropped tunnel: id=7 reason=closed"));
  EXPECT_TRUE(logged("Dropped tunnel: id=8 reason=server-side idle timeout"));
}

TEST_F(ClientTest, OperatorIdentityCarriesTheOperatorProof) {
  client_->SetOperatorUserID("op-42");
  ASSERT_TRUE(client_->SendOperatorIdentity());
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 51).empty(); }));
  const QByteArray sid("\x0A\x0B\x0C\x0D", 4);
  // The payload is a two-byte length, 00 05, and the user id. The proof covers the magic, version,
  // session and user id, but not the type, tunnel or length bytes. The explicit sizes are needed
  // because a QByteArray built from a plain literal stops at the first zero byte.
  const QByteArray want = QByteArray("QB\x02\x33", 4) + sid + QByteArray(1, '\0') +
                          QByteArray("\x00\x05", 2) + "op-42" +
                          mac(QByteArray("QB\x02", 3) + sid + "op-42");
  EXPECT_EQ(qbytes(sentOfType(51).at(0).bytes), want);

  // Without a user id nothing is sent, and that is no failure.
  client_->SetOperatorUserID("");
  ASSERT_TRUE(client_->SendOperatorIdentity());
  flushWithPing();
  EXPECT_EQ(sentOfType(51).size(), 1u);
}

TEST_F(ClientTest, RegistrationIsRoleTwoWithTheSessionProof) {
  ASSERT_TRUE(client_->Register());
  // No ack has been fed in at this point, so it is Register() itself that starts the ack time.
  EXPECT_EQ(client_->lastAckTime(), clock_.Now());
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 1).empty(); }));
  const QByteArray sid("\x0A\x0B\x0C\x0D", 4);
  // The proof here is computed over the four session bytes alone.
  const QByteArray want =
      QByteArray("QB\x02\x01", 4) + sid + QByteArray(1, '\0') + QByteArray("\x02\x01", 2) + mac(sid);
  EXPECT_EQ(qbytes(sentOfType(1).at(0).bytes), want);
}

TEST_F(ClientTest, WritersWithoutAControlSocketFail) {
  client_ = NewClient(session_, UDPAddr{server_.Address(), server_.Port()}, std::nullopt, cfg_);
  // Without a user id SendOperatorIdentity() succeeds and sends nothing, so the missing socket
  // would go unreported.
  client_->SetOperatorUserID("op");
  auto a = client_->sendV2Control(protocol::Packet{4, kSession, {}});
  auto b = client_->sendV2TunnelData(3, Bytes{1});
  auto c = client_->SendOperatorIdentity();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  ASSERT_FALSE(c);
  EXPECT_EQ(a.error().Message(), "sendV2Control: control conn not dialed");
  EXPECT_EQ(b.error().Message(), "sendV2TunnelData: control conn not dialed");
  EXPECT_EQ(c.error().Message(), "SendOperatorIdentity: control conn not dialed");
  client_->SendBye();  // nothing to write on, no failure
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(ClientTest, TunnelDataIsCountedWholeOutAndPayloadIn) {
  auto n = client_->sendV2TunnelData(0x0103, Bytes(20, 7));
  ASSERT_TRUE(n);
  // Outgoing data is counted with its header, 9 + 20 = 29 bytes. Incoming data is counted by
  // payload alone, so the 11 bytes below stay 11.
  EXPECT_EQ(*n, 29u);
  EXPECT_EQ(client_->tunnelBytesToServer(), 29u);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 48).empty(); }));
  EXPECT_EQ(sentOfType(48).at(0).header.tunnel_id, 0x03);  // the low byte
  client_->handleDatagram(BuildFakeEnvelope(48, kSession, 3, Bytes(11, 1)));
  EXPECT_EQ(client_->tunnelBytesFromServer(), 11u);
}

}  // namespace
}  // namespace quibo::clientrun::testing
