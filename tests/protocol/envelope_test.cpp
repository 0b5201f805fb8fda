/*
 * Pins the version 2 envelope: two magic bytes, version, type, a big-endian four-byte session id
 * and a tunnel id, nine bytes in all, followed by the payload. No length is stored, so the payload
 * runs to the end of the datagram. DecodeEnvelope returns a view into the received bytes and
 * ToPacket makes the copy that outlives them. EncodeEnvelope either returns new bytes or writes
 * into a caller's buffer, which may already hold the payload.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "wire_hex.h"

namespace quibo::protocol {
namespace {

using testing::FromHex;
using testing::Hex;

TEST(DecodeEnvelope, RejectsBadHeadersInOrder) {
  struct Case {
    const char* name;
    const char* hex;
    const ErrorSentinel* want;
    const char* text;
  };
  // Rows with two faults fix the order of the checks: length first, then magic, then version. "00
  // 00" is reported as truncated although its magic is wrong too, and "42 51 07" as bad magic
  // although the version is also wrong.
  const Case cases[] = {
      {"empty", "", &ErrTruncatedPacket, "truncated packet"},
      {"eight valid header bytes", "51 42 02 04 00 00 00 01", &ErrTruncatedPacket,
       "truncated packet"},
      {"short and bad magic", "00 00", &ErrTruncatedPacket, "truncated packet"},
      {"bad magic and bad version", "42 51 07 04 00 00 00 01 00", &ErrInvalidMagic,
       "invalid magic bytes"},
      {"one magic byte wrong", "51 43 02 04 00 00 00 01 00", &ErrInvalidMagic,
       "invalid magic bytes"},
      {"version 1", "51 42 01 04 00 00 00 01 00", &ErrInvalidPayload, "invalid payload"},
      {"version 3 with payload", "51 42 03 30 00 00 00 01 05 aa bb", &ErrInvalidPayload,
       "invalid payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = FromHex(c.hex);
    auto r = DecodeEnvelope(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.want));
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(DecodeEnvelope, ReadsHeaderFieldsAndViewsPayload) {
  // Nine bytes are the smallest valid datagram; the payload is then empty, not an error.
  const Bytes header_only = FromHex("51 42 02 13 01 02 03 04 00");
  auto e = DecodeEnvelope(header_only);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, TypePeerStatus);
  EXPECT_EQ(e->SessionID, 0x01020304u);
  EXPECT_EQ(e->TunnelID, TunnelIDControl);
  EXPECT_TRUE(e->Payload.empty());

  // The session id and tunnel id have their top bits set, which would expose sign extension or a
  // swapped byte order.
  const Bytes data = FromHex("51 42 02 30 fe dc ba 98 ff 80 00 01");
  auto d = DecodeEnvelope(data);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Type, TypeTunnelData);
  EXPECT_EQ(d->SessionID, 0xFEDCBA98u);
  EXPECT_EQ(d->TunnelID, 0xFF);
  // The payload aliases the datagram rather than copying it.
  EXPECT_EQ(d->Payload.data(), data.data() + HeaderSizeV2);
  EXPECT_EQ(d->Payload.size(), 3u);
}

TEST(EncodeEnvelope, WritesExactBytes) {
  struct Case {
    const char* name;
    Envelope env;
    const char* want;
  };
  // An Envelope only views its payload, so these buffers must live as long as the cases that refer
  // to them.
  const Bytes abc = FromHex("61 62 63");
  const Bytes quit = {DisconnectReasonUserQuit};
  const Case cases[] = {
      {"keepalive", {TypeKeepalive, 0x00000001, TunnelIDControl, {}}, "514202040000000100"},
      {"tunnel data", {TypeTunnelData, 0xDEADBEEF, 44, abc}, "51420230deadbeef2c616263"},
      {"disconnect", {TypeDisconnect, 0x0A0B0C0D, TunnelIDControl, quit}, "514202070a0b0c0d0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(EncodeEnvelope(c.env)), c.want);
    // The 0xEE filler makes a stray write visible: the byte just after the returned length must
    // still hold it.
    Bytes buf(64, 0xEE);
    auto n = EncodeEnvelope(c.env, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(Hex(ByteView(buf).first(*n)), c.want);
    EXPECT_EQ(buf[*n], 0xEE) << "wrote past the envelope";
  }
}

TEST(EncodeEnvelope, DecodeOfEncodeGivesSameEnvelope) {
  Bytes payload(1200);
  // Neighbouring bytes differ and the values repeat only every 256 bytes, so a payload shifted by
  // a few bytes would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Envelope in{TypeTunnelData, 0x80000001, 0x7F, payload};
  const Bytes wire = EncodeEnvelope(in);
  ASSERT_EQ(wire.size(), HeaderSizeV2 + payload.size());
  auto out = DecodeEnvelope(wire);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Type, in.Type);
  EXPECT_EQ(out->SessionID, in.SessionID);
  EXPECT_EQ(out->TunnelID, in.TunnelID);
  EXPECT_TRUE(std::equal(out->Payload.begin(), out->Payload.end(), payload.begin(), payload.end()));
}

TEST(EncodeEnvelopeIntoBuffer, RefusesTooSmallBufferWithoutWriting) {
  const Bytes payload = FromHex("01 02 03 04");
  const Envelope env{TypeTunnelData, 7, 3, payload};
  // Exactly 9 + 4 = 13 bytes are enough; the second half of the test offers 12.
  Bytes exact(HeaderSizeV2 + payload.size());
  auto ok = EncodeEnvelope(env, exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, exact.size());

  Bytes small(HeaderSizeV2 + payload.size() - 1, 0xEE);
  auto r = EncodeEnvelope(env, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrBufferTooSmall));
  EXPECT_EQ(r.error().Message(), "protocol: output buffer too small");
  // The size has to be checked before the first byte is written, so a refused call leaves the
  // buffer as it was.
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

// A relay forwards a received datagram by re-encoding it in its own receive buffer; the
// payload then overlaps the output.
TEST(EncodeEnvelopeIntoBuffer, PayloadMayLieInsideTheBuffer) {
  const Bytes want = FromHex("51 42 02 30 00 00 00 09 02 aa bb cc dd");
  {
    // Here the payload already sits at offset 9, where it belongs, and only the header is new.
    Bytes buf = FromHex("00 00 00 00 00 00 00 00 00 aa bb cc dd");
    const Envelope env{TypeTunnelData, 9, 2, ByteView(buf).subspan(HeaderSizeV2)};
    auto n = EncodeEnvelope(env, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(Hex(ByteView(buf).first(*n)), Hex(want));
  }
  {
    // Here the payload lies where the header goes. It has to be moved to offset 9 before the
    // header is written, or aa bb cc dd would be overwritten first.
    Bytes buf = FromHex("aa bb cc dd 00 00 00 00 00 00 00 00 00");
    const Envelope env{TypeTunnelData, 9, 2, ByteView(buf).first(4)};
    auto n = EncodeEnvelope(env, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(Hex(ByteView(buf).first(*n)), Hex(want));
  }
}

TEST(ToPacket, CopiesPayloadAndKeepsReceivedSessionID) {
  Bytes datagram = FromHex("51 42 02 11 00 00 be ef 00 01 02");
  auto env = DecodeEnvelope(datagram);
  ASSERT_TRUE(env.has_value());
  const Packet p = ToPacket(*env);
  // Index 9 is the first payload byte. The packet must still read 01 02 afterwards, which a view
  // into the datagram would not.
  datagram[9] = 0xFF;  // the receive buffer is reused
  EXPECT_EQ(p.Type, TypeOpenTunnel);
  EXPECT_EQ(p.SessionID, 0xBEEFu);
  EXPECT_EQ(Hex(p.Payload), "0102");
}

}  // namespace
}  // namespace quibo::protocol
