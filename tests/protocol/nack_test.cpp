/*
 * Checks how NACK packets are recognised and decoded, using hand-built byte strings. Nack() makes
 * packets whose count and body length may disagree, while FromHex spells out those whose exact
 * bytes matter. One table holds the failures, the other the successes, where the SSRC and sequence
 * numbers must come out in wire order. An input may break several rules at once, and its expected
 * error then fixes which check comes first.
 */
#include "protocol/nack.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire_hex.h"

namespace quibo::protocol {
namespace {

using testing::FromHex;

// "NCK!", sub-type, SSRC, count, then the given sequence-number bytes.
Bytes Nack(std::uint8_t subType, std::uint8_t count, std::size_t seqBytes) {
  // The count is written as given and not derived from seqBytes, so a packet can misstate its
  // length: Nack(1, 2, 3) is 10 + 3 = 13 bytes, while count 2 needs 14.
  Bytes b = {'N', 'C', 'K', '!', subType, 0x11, 0x22, 0x33, 0x44, count};
  for (std::size_t i = 0; i < seqBytes; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(IsNACK, NeedsFourMagicBytes) {
  EXPECT_TRUE(IsNACK(AsBytes("NCK!")));
  EXPECT_TRUE(IsNACK(Nack(1, 1, 2)));
  EXPECT_FALSE(IsNACK(AsBytes("NCK")));
  EXPECT_FALSE(IsNACK(AsBytes("nck!")));
  EXPECT_FALSE(IsNACK(AsBytes("XNCK!")));
  EXPECT_FALSE(IsNACK({}));
}

TEST(DecodeNACK, ErrorsInOrder) {
  struct Case {
    const char* name;
    Bytes in;
    const ErrorSentinel* want;
    const char* text;
  };
  // Some rows fail more than one check: Nack(2, 0, 0) has a bad sub-type and a zero count, and
  // count 255 without a body is both too large and truncated. Reordering the decoder's checks
  // changes the error these rows get.
  const Case cases[] = {
      {"empty", {}, &ErrNotNACK, "protocol: not a NACK packet"},
      {"three bytes", FromHex("4e434b"), &ErrNotNACK, "protocol: not a NACK packet"},
      {"RTP packet", FromHex("80 60 00 01 00 00 00 00 de ad be ef"), &ErrNotNACK,
       "protocol: not a NACK packet"},
      {"magic only", FromHex("4e434b21"), &ErrNACKTruncatedHeader,
       "protocol: NACK truncated header"},
      {"nine bytes, bad sub-type", FromHex("4e434b21 02 11223344"), &ErrNACKTruncatedHeader,
       "protocol: NACK truncated header"},
      {"unknown sub-type before zero count", Nack(2, 0, 0), &ErrNACKUnknownSubType,
       "protocol: unknown NACK sub-type"},
      {"zero count", Nack(1, 0, 10), &ErrNACKZeroSeqs, "protocol: NACK with zero seqs"},
      {"count 33 with room for 33", Nack(1, 33, 66), &ErrNACKTooManySeqs,
       "protocol: NACK seq count too large"},
      {"count 255", Nack(1, 255, 0), &ErrNACKTooManySeqs, "protocol: NACK seq count too large"},
      {"count 2 in 13 bytes", Nack(1, 2, 3), &ErrNACKTruncatedBody,
       "protocol: NACK truncated body"},
      {"count 32 one byte short", Nack(1, 32, 63), &ErrNACKTruncatedBody,
       "protocol: NACK truncated body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeNACK(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.want));
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(DecodeNACK, ReadsSSRCAndSeqsInWireOrder) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::uint16_t> want;
  };
  const Case cases[] = {
      {"count 1 in exactly 12 bytes", FromHex("4e434b21 01 11223344 01 fffe"), {0xFFFE}},
      {"duplicates and order kept, trailer ignored",
       FromHex("4e434b21 01 11223344 04 0005 0003 0005 0001 aabbcc"), {5, 3, 5, 1}},
      {"count 32", Nack(1, 32, 64),
       [] {
         std::vector<std::uint16_t> v;
         // Nack() fills the body with 0, 1, 2 and so on, so entry i is the big-endian pair 2i,
         // 2i+1: i = 3 gives 0x0607.
         for (int i = 0; i < 32; ++i) v.push_back(static_cast<std::uint16_t>((2 * i) << 8 | (2 * i + 1)));
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeNACK(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->SSRC, 0x11223344u);
    EXPECT_EQ(r->Seqs, c.want);
  }
}

}  // namespace
}  // namespace quibo::protocol
