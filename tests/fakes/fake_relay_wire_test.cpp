// The fake relay server's codec against the project's protocol package: what one side writes,
// the other must read the same way.

#include "support/fake_relay_wire.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "support/tools.h"

namespace quibo::testsupport::fake_relay_wire_test {
namespace {

namespace wire = fakewire;
using namespace std::literals;
// Checks the fake's codec against the project's in both directions. Envelopes built by the fake
// are decoded by the project, messages serialized by the project are read back by the fake, and
// proofs computed by both must be equal byte for byte. Fixed byte layouts and an HMAC from the
// openssl program anchor the result outside the two codecs, since agreement alone would not reveal
// an error they share. The four bytes of the session id differ, so a swapped byte order shows up.
constexpr std::uint32_t kSid = 0xA1B2C3D4;

// Takes a string_view so that a literal with the sv suffix keeps its embedded zero bytes; a plain
// literal would end at the first one.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FakeWire, ServerMessagesReadByTheProjectCodec) {
  struct Case {
    const char* name;
    Bytes envelope;
    std::uint8_t type;
    std::uint8_t tunnel;
    // The view points into the decoded envelope, so a check must not keep it beyond the call.
    std::function<void(ByteView)> check;  // on the payload
  };
  auto empty = [](ByteView p) { EXPECT_TRUE(p.empty()); };
  const std::vector<Case> cases = {
      {"ack", wire::Ack(kSid), protocol::TypeACK, 0, empty},
      {"wait peer", wire::WaitPeer(kSid), protocol::TypeWaitPeer, 0, empty},
      {"keepalive ack", wire::KeepaliveACK(kSid), protocol::TypeKeepaliveACK, 0, empty},
      {"rtsp reconnect", wire::RTSPReconnect(kSid), protocol::TypeRTSPReconnect, 0, empty},
      {"detection disarm", wire::DetectionDisarm(kSid), protocol::TypeDetectionDisarm, 0, empty},
      {"register nack", wire::RegisterNACK(kSid, "session in use"), protocol::TypeRegisterNACK, 0,
       [](ByteView p) { EXPECT_EQ(protocol::ParseRegisterNACK(p).Reason, "session in use"); }},
      {"open tunnel", wire::OpenTunnel(kSid, {0x1234, 1, 40001, 14550, "@mavlink"}),
       protocol::TypeOpenTunnel, 0,
       [](ByteView p) {
         auto o = protocol::ParseOpenTunnel(p);
         // An ASSERT inside a check leaves just that lambda; the loop over the cases goes on.
         ASSERT_TRUE(o.has_value());
         EXPECT_EQ(o->TunnelID, 0x1234);
         EXPECT_EQ(o->Type, 1);
         EXPECT_EQ(o->ServerPort, 40001);
         EXPECT_EQ(o->LocalPort, 14550);
         EXPECT_EQ(o->TargetAddr, "@mavlink");
         // Eight fixed bytes, then the eight characters of "@mavlink", make 16.
         EXPECT_EQ(p.size(), 8u + 8u);
       }},
      {"open tunnel, empty target", wire::OpenTunnel(kSid, {2, 4, 1, 5554, ""}),
       protocol::TypeOpenTunnel, 0,
       [](ByteView p) {
         auto o = protocol::ParseOpenTunnel(p);
         ASSERT_TRUE(o.has_value());
         EXPECT_EQ(o->Type, 4);
         EXPECT_EQ(o->TargetAddr, "");
         EXPECT_EQ(p.size(), 8u);
       }},
      {"close tunnel", wire::CloseTunnel(kSid, 0x0102), protocol::TypeCloseTunnel, 0,
       [](ByteView p) { EXPECT_EQ(protocol::ParseCloseTunnel(p)->TunnelID, 0x0102); }},
      {"tunnel timeout", wire::TunnelTimeout(kSid, 0xBEEF), protocol::TypeTunnelTimeout, 0,
       [](ByteView p) { EXPECT_EQ(protocol::ParseTunnelTimeout(p)->TunnelID, 0xBEEF); }},
      {"peer status down", wire::PeerStatus(kSid, wire::PeerStatusDown), protocol::TypePeerStatus,
       0, [](ByteView p) { EXPECT_EQ(protocol::ParsePeerStatus(p)->Status, 0); }},
      {"peer timeout", wire::PeerTimeout(kSid, 30), protocol::TypePeerTimeout, 0,
       [](ByteView p) {
         // Two bytes, high byte first: 30 is 0x001E. Comparing raw bytes pins the order
         // independently of the parser.
         EXPECT_EQ(Bytes(p.begin(), p.end()), (Bytes{0x00, 0x1E}));
         EXPECT_EQ(protocol::ParsePeerTimeout(p)->TimeoutSec, 30);
       }},
      {"ping", wire::Ping(kSid, 0xFEDC, 0x0102030405060708ull), protocol::TypePing, 0,
       [](ByteView p) {
         auto pp = protocol::ParsePingPong(p);
         ASSERT_TRUE(pp.has_value());
         EXPECT_EQ(pp->Seq, 0xFEDC);
         EXPECT_EQ(pp->Timestamp, 0x0102030405060708ull);
         // A two-byte sequence number and an eight-byte timestamp.
         EXPECT_EQ(p.size(), 10u);
       }},
      {"request tunnel nack", wire::RequestTunnelNACK(kSid, 0x0A0B, 3),
       protocol::TypeRequestTunnelNACK, 0,
       [](ByteView p) {
         auto n = protocol::ParseRequestTunnelNACK(p);
         ASSERT_TRUE(n.has_value());
         EXPECT_EQ(n->RequestID, 0x0A0B);
         EXPECT_EQ(n->Reason, 3);
       }},
      {"recording", wire::Recording(kSid, 1), protocol::TypeRecording, 0,
       [](ByteView p) { EXPECT_EQ(protocol::ParseRecording(p)->Action, 1); }},
      {"detection arm", wire::DetectionArm(kSid, 0x01020304, 0x0506, 7),
       protocol::TypeDetectionArm, 0,
       [](ByteView p) {
         auto a = protocol::ParseDetectionArmPayload(p);
         EXPECT_EQ(a.CadenceMs, 0x01020304u);
         EXPECT_EQ(a.MaxLongEdge, 0x0506);
         EXPECT_EQ(a.JPEGQuality, 7);
       }},
      // 300 travels as its low byte.
      {"tunnel data", wire::TunnelData(kSid, 300, B("payload")), protocol::TypeTunnelData, 44,
       [](ByteView p) { EXPECT_EQ(Bytes(p.begin(), p.end()), B("payload")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = protocol::DecodeEnvelope(c.envelope);
    // Stops the whole test, as env is dereferenced below and holds no value after a failed decode.
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    EXPECT_EQ(env->Type, c.type);
    EXPECT_EQ(env->SessionID, kSid);
    // Control messages carry 0 here and name their tunnel in the payload, which has 16 bits for
    // it. Tunnel data uses this single byte: 300 is 0x012C, and its low byte 0x2C is 44.
    EXPECT_EQ(env->TunnelID, c.tunnel);
    c.check(env->Payload);
  }
}

TEST(FakeWire, EngineMessagesFromTheProjectCodecReadBack) {
  // One byte of role, one of version and 32 of proof: 34 in all, the length that the 33 and 35 of
  // the refusal test surround.
  auto reg = wire::ReadRegister(protocol::SerializeRegister(2, 1, Bytes(32, 0xAB)));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->role, 2);
  EXPECT_EQ(reg->version, 1);
  EXPECT_EQ(reg->auth, Bytes(32, 0xAB));

  auto ready = wire::ReadTunnelReady(protocol::SerializeTunnelReady(0x0102, 14551));
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->tunnel_id, 0x0102);
  EXPECT_EQ(ready->port, 14551);

  // The text field holds 32 bytes, so of these 40 characters the last 8 are cut off.
  const std::string long_text(40, 'x');
  auto err = wire::ReadTunnelError(protocol::SerializeTunnelError(9, long_text));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->tunnel_id, 9);
  EXPECT_EQ(err->text, std::string(32, 'x'));
  auto short_err = wire::ReadTunnelError(protocol::SerializeTunnelError(9, "boom"));
  ASSERT_TRUE(short_err.has_value());
  EXPECT_EQ(short_err->text, "boom");
  Bytes padded = B("boom");
  // The text ends where the padding starts, while raw keeps the full field: "boom" and 28 zero
  // bytes.
  padded.resize(32, 0);
  EXPECT_EQ(short_err->raw, padded);

  // The timestamp has its top bit set and needs all 64 bits, so narrowing it on the way would
  // change the value.
  auto pong = wire::ReadPong(protocol::SerializePingPong(7, 0xFFFFFFFFFFFFFFF0ull));
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, (wire::PingPongMsg{7, 0xFFFFFFFFFFFFFFF0ull}));

  auto req = wire::ReadRequestTunnel(protocol::SerializeRequestTunnel(5, 5004));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->request_id, 5);
  EXPECT_EQ(req->local_port, 5004);
}

TEST(FakeWire, ReadersRefuseWrongLengths) {
  struct Case {
    const char* name;
    bool read;
  };
  const Bytes p33(33, 1), p35(35, 1), p3(3, 1), p5(5, 1), p9(9, 1), p11(11, 1);
  // The readers run while this table is built; the loop merely looks at the results. Lengths lie
  // next to the valid ones, such as 9 and 11 around the 10 of a pong. The two status texts fail
  // differently: one is cut-off JSON, the other valid JSON that is not an object.
  const std::vector<Case> cases = {
      {"register 33", wire::ReadRegister(p33).has_value()},
      {"register 35", wire::ReadRegister(p35).has_value()},
      {"ready 3", wire::ReadTunnelReady(p3).has_value()},
      {"ready 5", wire::ReadTunnelReady(p5).has_value()},
      {"error 33", wire::ReadTunnelError(p33).has_value()},
      {"pong 9", wire::ReadPong(p9).has_value()},
      {"pong 11", wire::ReadPong(p11).has_value()},
      {"disconnect 0", wire::ReadDisconnect({}).has_value()},
      {"disconnect 3", wire::ReadDisconnect(p3).has_value()},
      {"status not json", wire::ReadProxyStatus(AsBytes("{\"a\":")).has_value()},
      {"status an array", wire::ReadProxyStatus(AsBytes("[1]")).has_value()},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.read) << c.name;
  // A well-formed object must be accepted, or a reader that refuses everything would pass the
  // cases above.
  auto status = wire::ReadProxyStatus(AsBytes(R"({"interfaces":[]})"));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->contains("interfaces"));
}

TEST(FakeWire, ProofsAgreeWithTheProjectProofs) {
  // The third key needs the sv suffix for its zero byte. HMAC-SHA256 hashes keys longer than its
  // 64-byte block first, a separate path that the 100-byte key takes.
  const std::vector<Bytes> keys = {
      {}, B("k"), B("sess-key-\x01\x00\xff"sv), Bytes(100, 0x5A) /* longer than a block */};
  const std::vector<std::uint32_t> sessions = {0, 1, 0xDEADBEEF};
  // The last id mixes a two-byte UTF-8 character, a slash and a control byte, which must pass
  // through as raw bytes. The \xa9 escape ends before the q because q is no hex digit.
  const std::vector<std::string> users = {"", "op-1", "\xc3\xa9quipe/\x01"};
  for (const Bytes& key : keys) {
    for (std::uint32_t sid : sessions) {
      SCOPED_TRACE(testing::Message() << "key " << key.size() << " bytes, session " << sid);
      EXPECT_EQ(wire::RegisterAuth(key, sid), protocol::ComputeRegisterAuth(key, sid));
      for (std::uint8_t role : {1, 2}) {
        // Both ends of the one-byte tunnel range and a value between them.
        for (std::uint8_t tunnel : {0, 5, 255}) {
          EXPECT_EQ(wire::TunnelProofEnvelope(wire::TypeTunnelRegister, key, role, sid, tunnel),
                    protocol::BuildTunnelRegisterEnvelope(key, role, sid, tunnel));
          EXPECT_EQ(wire::TunnelProofEnvelope(wire::TypeTCPTunnelConnect, key, role, sid, tunnel),
                    protocol::BuildTCPTunnelConnectEnvelope(key, role, sid, tunnel));
        }
      }
      for (const std::string& u : users) {
        auto theirs = protocol::BuildOperatorIdentityEnvelope(key, sid, u);
        ASSERT_TRUE(theirs.has_value());
        EXPECT_EQ(wire::OperatorIdentityEnvelope(key, sid, u), *theirs);
        auto read = wire::ReadOperatorIdentity(*theirs);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->user_id, u);
        // The MAC read from the project's envelope is compared with one the fake computes itself
        // from key, session and user id.
        EXPECT_EQ(read->mac, wire::OperatorMAC(key, sid, u));
      }
    }
  }
}

TEST(FakeWire, TunnelProofLayout) {
  const Bytes e = wire::TunnelProofEnvelope(wire::TypeTunnelRegister, AsBytes("key"), 1,
                                            0x01020304, 5);
  // Ten bytes up to and including the role, then a 32-byte MAC.
  ASSERT_EQ(e.size(), 42u);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 10),
            (Bytes{0x51, 0x42, 0x02, 0x31, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01}));
  const Bytes tcp = wire::TunnelProofEnvelope(wire::TypeTCPTunnelConnect, AsBytes("key"), 1,
                                              0x01020304, 5);
  Bytes want = e;
  // Byte 3 is the type, 0x31 for 49 and 0x32 for 50. The rest must stay equal, MAC included, so
  // the MAC does not cover the type.
  want[3] = 0x32;
  EXPECT_EQ(tcp, want);

  auto read = wire::ReadTunnelProof(e);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->type, 49);
  EXPECT_EQ(read->session_id, 0x01020304u);
  EXPECT_EQ(read->tunnel_id, 5);
  EXPECT_EQ(read->role, 1);
  EXPECT_EQ(read->mac, wire::TunnelMAC(AsBytes("key"), 1, 0x01020304, 5));

  // Each bad copy differs from the valid envelope in one way: 41 bytes instead of 42, type 48
  // instead of 49, or a changed second magic byte.
  Bytes short_one(e.begin(), e.end() - 1);
  Bytes data_type = e;
  data_type[3] = 48;
  Bytes bad_magic = e;
  bad_magic[1] = 'C';
  for (const Bytes& bad : {short_one, data_type, bad_magic}) {
    EXPECT_FALSE(wire::ReadTunnelProof(bad).has_value());
  }
}

// The HMAC itself, against a program that has nothing in common with either codec.
TEST(FakeWire, RegisterAuthMatchesOpenSSL) {
  QUIBO_REQUIRE_TOOL("openssl");
  // Holds a zero byte, which a command-line argument cannot carry, so the key is passed as hex: 10
  // bytes become 20 digits.
  const Bytes key = B("s3cret\x00key"sv);
  const std::uint32_t sid = 0x0A0B0C0D;
  const QByteArray hexkey =
      QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()))
          .toHex();
  // The MAC input is the session id alone, as four bytes with the high byte first. The explicit
  // length 4 fixes its size.
  ToolResult r = RunTool("openssl",
                         {"dgst", "-sha256", "-mac", "HMAC", "-macopt",
                          QString::fromLatin1("hexkey:") + QString::fromLatin1(hexkey)},
                         QByteArray("\x0A\x0B\x0C\x0D", 4));
  ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
  const QByteArray out = r.out.trimmed();
  // openssl prints a label before the digest, so the text after the last space is taken; without a
  // space lastIndexOf gives -1 and the whole output is used.
  const QByteArray hex = out.mid(out.lastIndexOf(' ') + 1);
  const Bytes mac = wire::RegisterAuth(key, sid);
  EXPECT_EQ(hex.toStdString(),
            QByteArray(reinterpret_cast<const char*>(mac.data()), 32).toHex().toStdString());
}

}  // namespace
}  // namespace quibo::testsupport::fake_relay_wire_test
