/*
 * Checks ParseFEC from both sides: handmade packets that must be refused with an exact error, and
 * well-formed ones whose fields and payload position are compared with values worked out from the
 * sources. The refused packets also go through a decoder, which must count them as received and
 * nothing else. Several cases put CSRCs or an extension before the FEC header, since its offset
 * depends on them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fec/fec.h"
#include "ulpfec_encoder.h"

namespace quibo::fec {
namespace {

using testing::Cover;
using testing::EncodeFEC;
using testing::FECSpec;
using testsupport::BuildRTP;
using testsupport::PatternPayload;
using testsupport::RTPSpec;

std::vector<std::uint16_t> Seqs(const SeqList& l) { return {l.begin(), l.end()}; }

// A version-2 packet of n bytes with byte 0 = b0, the rest taken from a pattern.
Bytes Raw(std::size_t n, std::uint8_t b0 = 0x80) {
  Bytes b = PatternPayload(n, 7);
  if (n > 0) b[0] = b0;
  if (n > 12) b[12] &= 0x3F;  // short mask unless a case sets L itself
  return b;
}

// Takes and returns the packet by value so that calls can be nested; at must lie inside it.
Bytes WithByte(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

// A well-formed FEC header at `at` announcing `pl` payload bytes, followed by `have` bytes.
Bytes ShortPayload(std::uint8_t b0, std::size_t at, std::uint16_t pl, std::size_t have) {
  // at must fit b0: 12, plus 4 per CSRC, plus 4 for the empty extension, so 0x81 and 0x90 both
  // need 16. The 14 is the FEC header with its short mask.
  Bytes b = Raw(at + 14 + have, b0);
  if (b0 & 0x10) PutU16(b.data() + 12 + 4 * (b0 & 0x0F) + 2, 0);  // empty extension
  // Clears the long-mask bit at the real header offset; Raw clears it only at byte 12, which is a
  // CSRC or extension byte when at is 16.
  b[at] = 0;
  PutU16(b.data() + at + 10, pl);
  return b;
}

struct ErrorCase {
  const char* name;
  Bytes packet;
  const ErrorSentinel* sentinel;  // nullptr: the formatted payload error
  std::string message;
};

TEST(ParseFECTest, RejectsMalformedPacketsAndOnlyCountsThem) {
  // Sizes sit on the edges. Two CSRCs need 12 + 8 + 14 = 34 bytes and get 33; a two-word extension
  // needs 12 + 4 + 8 + 14 = 38 and gets 37. Order counts too: 11 bytes with version 0 is reported
  // as short, not as a bad version.
  const std::vector<ErrorCase> cases = {
      {"empty", {}, &ErrShortPacket, "fec: packet shorter than RTP header"},
      {"11 bytes", Raw(11), &ErrShortPacket, "fec: packet shorter than RTP header"},
      {"version 1, long", Raw(200, 0x40), &ErrBadVersion, "fec: RTP version != 2"},
      {"version 0, 11 bytes", Raw(11, 0x00), &ErrShortPacket, "fec: packet shorter than RTP header"},
      {"version 3", Raw(40, 0xC0), &ErrBadVersion, "fec: RTP version != 2"},
      {"25 bytes", Raw(25), &ErrShortFECHeader, "fec: FEC header truncated"},
      {"long mask at 26 bytes", WithByte(Raw(26), 12, 0x40), &ErrLongMaskUnsup,
       "fec: long-mask FEC packets not supported"},
      {"long mask with every bit set", WithByte(Raw(300), 12, 0xFF), &ErrLongMaskUnsup,
       "fec: long-mask FEC packets not supported"},
      // The FEC packet's own CSRC list and extension come before the FEC header.
      {"two CSRCs, header cut", Raw(33, 0x82), &ErrShortFECHeader, "fec: FEC header truncated"},
      {"fifteen CSRCs, 60 bytes", Raw(60, 0x8F), &ErrShortFECHeader, "fec: FEC header truncated"},
      {"extension header cut", Raw(15, 0x90), &ErrShortFECHeader, "fec: FEC header truncated"},
      {"extension body cut", WithByte(WithByte(Raw(37, 0x90), 14, 0), 15, 2), &ErrShortFECHeader,
       "fec: FEC header truncated"},
      {"payload short", ShortPayload(0x80, 12, 20, 10), nullptr,
       "fec: payload too short: have 10, want 20"},
      {"payload short after CSRC", ShortPayload(0x81, 16, 300, 0), nullptr,
       "fec: payload too short: have 0, want 300"},
      {"payload short after extension", ShortPayload(0x90, 16, 2, 1), nullptr,
       "fec: payload too short: have 1, want 2"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseFEC(c.packet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    // Sentinels are compared by address, so the right text from a different error would still
    // fail.
    EXPECT_EQ(r.error().Sentinel(), c.sentinel);

    // Any parsable packet moves another counter (a zero mask counts as skipped).
    Decoder d = NewDecoder(0x11223344, 64);
    EXPECT_FALSE(d.OnFEC(c.packet).has_value());
    const DecoderStats s = d.Stats();
    EXPECT_EQ(s.FECReceived, 1u);
    EXPECT_EQ(s.RecoveredOK + s.RecoveredSkipped + s.RecoveredFailed, 0u);
  }
}

TEST(ParseFECTest, ReadsEveryFieldAndViewsThePayload) {
  std::vector<Bytes> src;
  for (std::uint16_t i = 0; i < 3; ++i) {
    RTPSpec s;
    s.seq = static_cast<std::uint16_t>(65534 + i);
    s.marker = i == 1;
    s.payload_type = static_cast<std::uint8_t>(96 + i);
    s.timestamp = 0x01020304u * (i + 1);
    s.payload = PatternPayload(40 + 10 * i, i);
    src.push_back(BuildRTP(s));
  }
  Bytes pkt = EncodeFEC(src, Cover(65534, 0xE000));
  pkt.insert(pkt.end(), {1, 2, 3});  // trailing bytes are not payload

  auto r = ParseFEC(pkt);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const FECHeader& h = r->Header;
  EXPECT_EQ(h.SNBase, 65534);
  EXPECT_EQ(h.Mask, 0xE000);
  EXPECT_EQ(Seqs(h.ProtectedSeqs), (std::vector<std::uint16_t>{65534, 65535, 0}));
  EXPECT_EQ(h.MRecovery, 1);
  // Each recovery field is the XOR over the three sources: the types give 99 and the lengths 40,
  // 50 and 60 give 38. ProtectionLength is the longest payload, not an XOR.
  EXPECT_EQ(h.PTRecovery, (96 ^ 97 ^ 98) & 0x7F);
  EXPECT_EQ(h.TSRecovery, 0x01020304u ^ 0x02040608u ^ 0x0306090Cu);
  EXPECT_EQ(h.LengthRecovery, 40 ^ 50 ^ 60);
  EXPECT_EQ(h.ProtectionLength, 60);
  EXPECT_EQ(h.PRecovery + h.XRecovery + h.CCRecovery, 0);
  // The payload points into pkt, after 12 bytes of RTP header and 14 of FEC header, so it is valid
  // only while pkt lives unchanged.
  EXPECT_EQ(r->Payload.data(), pkt.data() + 26);
  EXPECT_EQ(r->Payload.size(), 60u);
}

TEST(ParseFECTest, SparseMaskListsSeqsInBitOrder) {
  Bytes pkt = Raw(26);
  PutU16(pkt.data() + 14, 100);
  PutU16(pkt.data() + 22, 0);
  // 0x8421 has bits 0, 5, 10 and 15 set, counted from the top, which gives 100 plus each of them.
  PutU16(pkt.data() + 24, 0x8421);
  auto r = ParseFEC(pkt);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Seqs(r->Header.ProtectedSeqs), (std::vector<std::uint16_t>{100, 105, 110, 115}));
  EXPECT_TRUE(r->Payload.empty());
}

TEST(ParseFECTest, ReadsTheHeaderAfterTheFECPacketsCSRCsAndExtension) {
  std::vector<Bytes> src;
  for (std::uint16_t i = 0; i < 2; ++i) {
    RTPSpec s;
    s.seq = static_cast<std::uint16_t>(500 + i);
    s.timestamp = 9;
    s.payload = PatternPayload(30 - 10 * i, i);
    src.push_back(BuildRTP(s));
  }
  const Bytes plain = EncodeFEC(src, Cover(500, 0xC000));
  FECSpec spec = Cover(500, 0xC000);
  // 0x40404040 and the extension word both have the long-mask bit set in their first byte, so a
  // parser starting the FEC header at either would refuse the packet.
  spec.csrcs = {0xAAAAAAAA, 0x40404040};
  spec.has_extension = true;
  spec.extension_words = {0x40FFFFFF};
  const Bytes dressed = EncodeFEC(src, spec);
  auto a = ParseFEC(plain);
  auto b = ParseFEC(dressed);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(b->Header.SNBase, 500);
  EXPECT_EQ(Seqs(b->Header.ProtectedSeqs), Seqs(a->Header.ProtectedSeqs));
  EXPECT_EQ(b->Header.LengthRecovery, a->Header.LengthRecovery);
  EXPECT_EQ(b->Header.TSRecovery, a->Header.TSRecovery);
  // Fixed header, two CSRCs, extension header with its one word, then the FEC header: the payload
  // starts at byte 42.
  EXPECT_EQ(b->Payload.data(), dressed.data() + 12 + 8 + 8 + 14);
  EXPECT_EQ(Bytes(b->Payload.begin(), b->Payload.end()), Bytes(a->Payload.begin(), a->Payload.end()));
}

}  // namespace
}  // namespace quibo::fec
