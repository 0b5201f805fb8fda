/*
 * Pins the byte layout of the protocol messages in both directions. Serializers are compared with
 * hex strings written out field by field, and parsers are fed buffers built from hex, with lengths
 * just below, at and above what they need. Multi-byte numbers are big-endian, and bytes after the
 * last field are ignored. Parsers with a minimum length report a truncated packet below it, while
 * the register refusal and the detection arm payload have no failure result. The ping test joins
 * both directions by parsing a message and writing it back.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <QStringDecoder>
#include <functional>
#include <string>

#include "wire_hex.h"

namespace quibo::protocol {
namespace {

using testing::FromHex;
using testing::Hex;

// The expected strings are split at field borders. Tunnel 300 is 0x012C and port 5600 is 0x15E0,
// hence "012c15e0". Each recording text follows a single length byte, and the disk space is an
// IEEE 754 double, so 12.5 ends the message as 4029000000000000. A time of -1 is written in two's
// complement, as eight ff bytes.
TEST(SerializeMessages, ExactBytes) {
  Bytes auth(32);
  // Every byte differs, from A0 to BF, so a lost, repeated or reordered one shows up in the
  // comparison.
  for (std::size_t i = 0; i < auth.size(); ++i) auth[i] = static_cast<std::uint8_t>(0xA0 + i);
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  };
  const Case cases[] = {
      {"register", SerializeRegister(RoleClient, ProtocolVersion, auth),
       "0201" + Hex(auth)},
      {"register with short auth is zero-padded",
       SerializeRegister(RoleProxy, ProtocolVersion, FromHex("aa bb")),
       "0101aabb" + std::string(60, '0')},
      {"tunnel ready", SerializeTunnelReady(0x012C, 5600), "012c15e0"},
      {"ping pong", SerializePingPong(0xABCD, 0x0102030405060708), "abcd0102030405060708"},
      {"request tunnel", SerializeRequestTunnel(0x0007, 0xC350), "0007c350"},
      {"detection status", SerializeDetectionStatus({DetectionReasonForwarderDead, 0x01020304, 1700000000}),
       "02" "01020304" "000000006553f100"},
      {"detection status negative time", SerializeDetectionStatus({DetectionReasonHealthy, 0, -1}),
       "00" "00000000" "ffffffffffffffff"},
      {"recording status empty texts",
       SerializeRecordingStatusFull(RecordingStatusStopped, "", "", 0.0),
       "000000" "0000000000000000"},
      {"recording status", SerializeRecordingStatusFull(RecordingStatusActive, "a.mp4", "ok", 12.5),
       "01" "05" "612e6d7034" "02" "6f6b" "4029000000000000"},
      {"recording status negative space",
       SerializeRecordingStatusFull(RecordingStatusError, "", "disk", -2.0),
       "02" "00" "04" "6469736b" "c000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.got), c.want);
  }
}

// A name or reason over 255 bytes must not end in a broken character: the server decodes the
// texts as UTF-8.
TEST(SerializeRecordingStatusFull, CutsLongTextsAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";     // 2 bytes
  const std::string euro = "\xE2\x82\xAC";    // 3 bytes
  const std::string emoji = "\xF0\x9F\x9A\x81";  // 4 bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t want_len;
  };
  // The limit is 255 bytes, not characters, and a character that would cross it is dropped whole.
  // After 253 ASCII bytes a 3-byte character would take bytes 254 to 256, so the text ends at 253.
  // A hundred 3-byte characters are cut to 85, which fill 255 exactly; two hundred 2-byte ones are
  // cut to 127, which is 254 bytes.
  const Case cases[] = {
      {"255 ASCII bytes unchanged", std::string(255, 'a'), 255},
      {"254 bytes ending in a 2-byte character unchanged", std::string(252, 'a') + e_acute, 254},
      {"ASCII over 255 cut at 255", std::string(300, 'a'), 255},
      {"2-byte character across byte 255", std::string(254, 'a') + e_acute + "zz", 254},
      {"3-byte character across byte 255", std::string(253, 'a') + euro + "z", 253},
      {"3-byte character, one byte inside", std::string(254, 'a') + euro, 254},
      {"4-byte character across byte 255", std::string(252, 'a') + emoji, 252},
      {"whole character ending at byte 255", std::string(253, 'a') + e_acute + e_acute, 255},
      {"all multi-byte", [&] { std::string s; for (int i = 0; i < 100; ++i) s += euro; return s; }(),
       255},
      {"all 2-byte", [&] { std::string s; for (int i = 0; i < 200; ++i) s += e_acute; return s; }(),
       254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both texts have the same limit, so each case runs once as the file name and once as the
    // reason, with a one-byte text in the other place.
    for (bool as_name : {true, false}) {
      const Bytes b = as_name ? SerializeRecordingStatusFull(RecordingStatusActive, c.text, "r", 1.0)
                              : SerializeRecordingStatusFull(RecordingStatusError, "n", c.text, 1.0);
      // The 11 fixed bytes are the status, two length bytes and eight bytes of disk space; the 1
      // is the other text.
      ASSERT_EQ(b.size(), 11 + 1 + c.want_len);
      // The name's length comes right after the status. The reason's length comes after the
      // status, the name's length byte and the one-byte name, at offset 3.
      const std::size_t len_at = as_name ? 1 : 3;
      ASSERT_EQ(b[len_at], c.want_len);
      const ByteView text = ByteView(b).subspan(len_at + 1, c.want_len);
      // Matching the input's own prefix shows that shortening only removes bytes from the end.
      EXPECT_EQ(AsText(text), std::string_view(c.text).substr(0, c.want_len));
      QStringDecoder utf8(QStringDecoder::Utf8);
      const QString decoded = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
      EXPECT_FALSE(utf8.hasError()) << "cut inside a character";
      // The other text and the disk space still stand where they belong.
      EXPECT_EQ(Hex(ByteView(b).last(8)), "3ff0000000000000");
    }
  }
}

// The message is always 34 bytes here: a 2-byte tunnel number and a 32-byte text field. The
// 40-character text loses its last eight, "WXYZ1234", and leaves no room for a terminator. "short"
// ends at byte 6, and bytes 7 to 33 are zero.
TEST(SerializeTunnelError, CutsAndPadsTo32Bytes) {
  const Bytes long_text = SerializeTunnelError(0x0102, "0123456789abcdefghijklmnopqrstuvWXYZ1234");
  // The literal is split after \x02 because a hex escape would otherwise swallow the digits that
  // follow. The explicit length is needed wherever a text may contain zero bytes.
  EXPECT_EQ(AsText(long_text), std::string_view("\x01\x02" "0123456789abcdefghijklmnopqrstuv", 34));
  const Bytes short_text = SerializeTunnelError(0x0102, "short");
  ASSERT_EQ(short_text.size(), 34u);
  EXPECT_EQ(AsText(ByteView(short_text).first(7)), std::string_view("\x01\x02short", 7));
  for (std::size_t i = 7; i < 34; ++i) EXPECT_EQ(short_text[i], 0) << "byte " << i;
}

// Every decoder with a minimum length fails below it and succeeds at it.
TEST(ParseMessages, TruncatedBelowMinimumLength) {
  struct Case {
    const char* name;
    std::size_t min;
    std::function<Result<void>(ByteView)> parse;
  };
  // The parsers return different payload types. This drops the payload and passes on only success
  // or the error, so that they all fit in one table.
  auto wrap = [](auto fn) {
    return [fn](ByteView b) -> Result<void> {
      auto r = fn(b);
      if (!r) return r.error();
      return {};
    };
  };
  const Case cases[] = {
      {"open tunnel", 8, wrap(ParseOpenTunnel)},
      {"close tunnel", 2, wrap(ParseCloseTunnel)},
      {"tunnel timeout", 2, wrap(ParseTunnelTimeout)},
      {"peer status", 1, wrap(ParsePeerStatus)},
      {"peer timeout", 2, wrap(ParsePeerTimeout)},
      {"ping pong", 10, wrap(ParsePingPong)},
      {"recording", 1, wrap(ParseRecording)},
      {"request tunnel nack", 3, wrap(ParseRequestTunnelNACK)},
  };
  // Must hold at least one byte more than the largest minimum, which is 11 for ping pong. Zeros
  // also make the open tunnel address length 0, so its 8 fixed bytes are enough.
  const Bytes zeros(16, 0);
  for (const Case& c : cases) {
    for (std::size_t n = 0; n <= c.min + 1; ++n) {
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(n));
      auto r = c.parse(ByteView(zeros).first(n));
      if (n < c.min) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrTruncatedPacket));
        EXPECT_EQ(r.error().Message(), "truncated packet");
      } else {
        EXPECT_TRUE(r.has_value());
      }
    }
  }
}

TEST(ParseOpenTunnel, ReadsFieldsAndAddress) {
  // tunnel 300, kind 5, server port 40001, local port 5600, "127.0.0.1:5600", trailing junk.
  const Bytes in = FromHex("012c 05 9c41 15e0 0e 3132372e302e302e313a35363030 ffff");
  auto p = ParseOpenTunnel(in);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->TunnelID, 300);  // kept 16-bit; only envelope headers carry the low byte
  EXPECT_EQ(p->Type, TunnelUDPForward);
  EXPECT_EQ(p->ServerPort, 40001);
  EXPECT_EQ(p->LocalPort, 5600);
  EXPECT_EQ(p->TargetAddr, "127.0.0.1:5600");
}

// A message needs 8 bytes plus the announced address length. Length 10 therefore fails with 17
// bytes and passes with 18, and length 255 fails with 262 and passes with 263. With length 0 the
// extra bytes are not taken as an address.
TEST(ParseOpenTunnel, AddressLengthBounds) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::string addr;
  };
  const Case cases[] = {
      {"length 0, exactly 8 bytes", FromHex("0001 03 1f90 0000 00"), true, ""},
      {"length 0 with extra bytes", FromHex("0001 03 1f90 0000 00 4142"), true, ""},
      {"length 10, 17 bytes", FromHex("0001 03 1f90 0000 0a 313233343536373839"), false, ""},
      {"length 10, 18 bytes", FromHex("0001 03 1f90 0000 0a 31323334353637383930"), true,
       "1234567890"},
      {"length 255, 262 bytes", [] { Bytes b = FromHex("0001 03 1f90 0000 ff"); b.resize(262, 'x'); return b; }(),
       false, ""},
      {"length 255, 263 bytes", [] { Bytes b = FromHex("0001 03 1f90 0000 ff"); b.resize(263, 'x'); return b; }(),
       true, std::string(255, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseOpenTunnel(c.in);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(p->TargetAddr, c.addr);
    } else {
      EXPECT_TRUE(p.error().Is(ErrTruncatedPacket));
    }
  }
}

TEST(ParseMessages, ReadsFieldsAtTheirOffsets) {
  // The third byte is surplus, and all three parsers read the same leading 16-bit number.
  const Bytes two = FromHex("beef 99");
  ASSERT_TRUE(ParseCloseTunnel(two).has_value());
  EXPECT_EQ(ParseCloseTunnel(two)->TunnelID, 0xBEEF);
  EXPECT_EQ(ParseTunnelTimeout(two)->TunnelID, 0xBEEF);
  EXPECT_EQ(ParsePeerTimeout(two)->TimeoutSec, 0xBEEF);

  const Bytes up = FromHex("01 00");
  EXPECT_EQ(ParsePeerStatus(up)->Status, PeerStatusUp);
  EXPECT_EQ(ParseRecording(up)->Action, RecordingStart);

  auto nack = ParseRequestTunnelNACK(FromHex("1234 03 ff"));
  ASSERT_TRUE(nack.has_value());
  EXPECT_EQ(nack->RequestID, 0x1234);
  EXPECT_EQ(nack->Reason, NACKReasonDuplicate);

  // Both numbers have their top bit set, so reading either as signed would change its value.
  auto ping = ParsePingPong(FromHex("fffe 8000000000000001 aa"));
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->Seq, 0xFFFE);
  EXPECT_EQ(ping->Timestamp, 0x8000000000000001ull);
}

// A pong must carry the sequence number and timestamp back unchanged, so parsing and serializing
// again has to give the same ten bytes.
TEST(ParsePingPong, PongEchoesPingBytes) {
  const Bytes ping = FromHex("0102 1122334455667788");
  auto p = ParsePingPong(ping);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(SerializePingPong(p->Seq, p->Timestamp), ping);
}

// The reason has no length field and no minimum size: an empty payload is an empty reason, and a
// zero byte inside is kept instead of ending the text.
TEST(ParseRegisterNACK, WholePayloadIsTheReason) {
  EXPECT_EQ(ParseRegisterNACK({}).Reason, "");
  EXPECT_EQ(ParseRegisterNACK(AsBytes("invalid auth")).Reason, "invalid auth");
  // The explicit 3 is needed because building the string from the literal alone would stop at the
  // zero byte.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(ParseRegisterNACK(AsBytes(with_nul)).Reason, with_nul);
}

// This parser returns plain values and no error. Anything under 7 bytes gives zeros throughout,
// even when 6 bytes already hold the first two fields in full. At 7 bytes, 0x3e8, 0x780 and 0x55
// read as 1000, 1920 and 85.
TEST(ParseDetectionArmPayload, ShortPayloadGivesZeros) {
  struct Case {
    const char* name;
    const char* hex;
    DetectionArmParams want;
  };
  const Case cases[] = {
      {"empty", "", {0, 0, 0}},
      {"6 bytes", "000003e8 0780", {0, 0, 0}},
      {"7 bytes", "000003e8 0780 55", {1000, 1920, 85}},
      {"extra bytes ignored", "ffffffff ffff 64 0102", {0xFFFFFFFF, 0xFFFF, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DetectionArmParams p = ParseDetectionArmPayload(FromHex(c.hex));
    EXPECT_EQ(p.CadenceMs, c.want.CadenceMs);
    EXPECT_EQ(p.MaxLongEdge, c.want.MaxLongEdge);
    EXPECT_EQ(p.JPEGQuality, c.want.JPEGQuality);
  }
}

}  // namespace
}  // namespace quibo::protocol
