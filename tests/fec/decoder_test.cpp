/*
 * Runs the decoder end to end: sources go in through OnSource, FEC packets made by the test
 * encoder go in through OnFEC, and the returned packet, Has and the counters are compared with
 * what was withheld. Each table case gets a fresh decoder, so no state passes between cases.
 * Sources are fed first because a repair is tried once, when the FEC packet arrives, against what
 * the window holds at that moment. Later tests turn to the window itself: eviction order,
 * duplicates and short input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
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

// The decoder writes its own SSRC into a rebuilt packet, so byte equality with a source needs the
// same value on both sides.
constexpr std::uint32_t kSSRC = 0x5EED5EED;

// Marker, payload type and timestamp follow from seq, so a wrongly recovered header field shows up
// in the byte comparison. Number 12 gets the marker and type 98; 13 gets no marker, type 99 and
// the same timestamp.
Bytes Source(std::uint16_t seq, std::size_t payload_len) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = kSSRC;
  s.marker = seq % 3 == 0;
  s.payload_type = static_cast<std::uint8_t>(96 + seq % 5);
  s.timestamp = 0x9000u + 3000u * (seq / 4);
  s.payload = PatternPayload(payload_len, seq);
  return BuildRTP(s);
}

// Sixteen sources from base on, of differing lengths.
std::vector<Bytes> Group(std::uint16_t base) {
  std::vector<Bytes> g;
  for (std::uint16_t i = 0; i < 16; ++i) {
    // The lengths run 20, 57, 94, 41 and so on, so the recovered length cannot simply be copied
    // from a neighbour.
    g.push_back(Source(static_cast<std::uint16_t>(base + i), 20 + (i * 37) % 90));
  }
  return g;
}

void Feed(Decoder& d, const std::vector<Bytes>& group, std::uint16_t base,
          const std::set<std::uint16_t>& lost) {
  // lost holds sequence numbers, not indexes. The cast wraps like the 16-bit RTP field: with base
  // 65534, index 2 is number 0.
  for (std::size_t i = 0; i < group.size(); ++i) {
    const auto seq = static_cast<std::uint16_t>(base + i);
    if (!lost.count(seq)) d.OnSource(seq, group[i]);
  }
}

struct MaskCase {
  const char* name;
  std::uint16_t base;
  std::uint16_t mask;
  std::set<std::uint16_t> lost;
  enum { kSkipped, kRebuilt, kFailed } outcome;
  std::uint16_t rebuilt = 0;
};

TEST(DecoderTest, RebuildsExactlyOneMissingProtectedPacket) {
  // The mask's top bit stands for base itself and each lower bit for the next number. 0xA5A5 from
  // 10 protects 10, 12, 15, 17, 18, 20, 23 and 25, so losing 11 does not matter and 18 is the
  // single gap.
  const std::vector<MaskCase> cases = {
      {"one protected, present", 10, 0x8000, {}, MaskCase::kSkipped},
      {"two protected, present", 10, 0xC000, {12}, MaskCase::kSkipped},
      {"zero mask", 10, 0x0000, {10}, MaskCase::kSkipped},
      {"second absent", 10, 0xC000, {11}, MaskCase::kRebuilt, 11},
      {"first absent", 10, 0xC000, {10}, MaskCase::kRebuilt, 10},
      {"both absent", 10, 0xC000, {10, 11}, MaskCase::kFailed},
      {"all sixteen, last absent", 10, 0xFFFF, {25}, MaskCase::kRebuilt, 25},
      {"sparse mask, unprotected loss ignored", 10, 0xA5A5, {11, 18}, MaskCase::kRebuilt, 18},
      {"across the wrap", 65534, 0xE000, {0}, MaskCase::kRebuilt, 0},
      {"two absent across the wrap", 65534, 0xE000, {65535, 0}, MaskCase::kFailed},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> g = Group(c.base);
    Decoder d = NewDecoder(kSSRC, 64);
    Feed(d, g, c.base, c.lost);
    auto r = d.OnFEC(EncodeFEC(g, Cover(c.base, c.mask)));
    const DecoderStats s = d.Stats();
    EXPECT_EQ(s.FECReceived, 1u);
    EXPECT_EQ(s.RecoveredSkipped, c.outcome == MaskCase::kSkipped ? 1u : 0u);
    EXPECT_EQ(s.RecoveredFailed, c.outcome == MaskCase::kFailed ? 1u : 0u);
    EXPECT_EQ(s.RecoveredOK, c.outcome == MaskCase::kRebuilt ? 1u : 0u);
    ASSERT_EQ(r.has_value(), c.outcome == MaskCase::kRebuilt);
    if (r) {
      EXPECT_EQ(r->Seq, c.rebuilt);
      // The cast turns the difference into an index even across the wrap: 0 - 65534 becomes 2.
      EXPECT_EQ(r->Packet, g[static_cast<std::uint16_t>(c.rebuilt - c.base)]);
      EXPECT_TRUE(d.Has(c.rebuilt));
    }
  }
}

struct LengthCase {
  const char* name;
  std::vector<std::size_t> lengths;  // bytes after the 12-byte header; the last one is lost
  std::uint16_t protection_length;
  bool rebuilt;
};

// A recovered length beyond the protection length means bytes the FEC packet never covered:
// the packet cannot be rebuilt whole, and a cut packet must not pass as a genuine one.
TEST(DecoderTest, RefusesPacketsLongerThanTheProtectedPart) {
  // The recovered length is held against the protection length, not against the other packets.
  // With 80 bytes lost, 80 is enough and 79 is refused; an empty lost packet passes with a
  // protection length of 0.
  const std::vector<LengthCase> cases = {
      {"covers the longest", {100, 60, 80}, 100, true},
      {"exactly the lost length", {60, 40, 80}, 80, true},
      {"shorter than the lost packet", {100, 60, 80}, 50, false},
      {"one byte short", {60, 40, 80}, 79, false},
      {"lost packet empty", {30, 20, 0}, 0, true},
      {"packets above a slot's size", {3000, 1400, 2500}, 3000, true},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> g;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      g.push_back(Source(static_cast<std::uint16_t>(40 + i), c.lengths[i]));
    }
    Decoder d = NewDecoder(kSSRC, 64);
    Feed(d, {g.begin(), g.end() - 1}, 40, {});
    FECSpec spec = Cover(40, 0xE000);
    spec.protection_length = c.protection_length;
    auto r = d.OnFEC(EncodeFEC(g, spec));
    ASSERT_EQ(r.has_value(), c.rebuilt);
    EXPECT_EQ(d.Stats().RecoveredOK, c.rebuilt ? 1u : 0u);
    EXPECT_EQ(d.Stats().RecoveredFailed, c.rebuilt ? 0u : 1u);
    // A refused rebuild must not enter the window either, or later FEC packets would be repaired
    // from a cut packet.
    EXPECT_EQ(d.Has(42), c.rebuilt);
    if (r) {
      EXPECT_EQ(r->Packet, g.back());
    }
  }
}

struct HeaderBitsCase {
  const char* name;
  std::vector<std::uint32_t> csrcs;
  bool extension;
  std::uint8_t padding;
};

// Padding, extension and CSRC count come back from the FEC packet's recovery bits, so the bytes
// after the fixed header keep their meaning.
TEST(DecoderTest, RecoversPaddingExtensionAndCSRCCount) {
  const std::vector<HeaderBitsCase> cases = {
      {"CSRCs, extension and padding", {1, 2}, true, 4},
      {"extension only", {}, true, 0},
      {"fifteen CSRCs", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false, 0},
      {"padding only", {}, false, 7},
  };
  for (const HeaderBitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> g;
    for (std::uint16_t i = 0; i < 4; ++i) {
      RTPSpec s;
      s.seq = static_cast<std::uint16_t>(7000 + i);
      s.ssrc = kSSRC;
      s.timestamp = 1234;
      s.payload = PatternPayload(50 + 3 * i, i);
      if (i == 2) {  // the lost one
        s.csrcs = c.csrcs;
        s.has_extension = c.extension;
        s.extension_words = {0x10AABBCC, 0x20DDEEFF};
        s.padding = c.padding;
      } else if (i == 1) {  // a neighbour with bits of its own
        // The neighbour's bits must cancel out. With fifteen CSRCs lost, the CSRC counts combine
        // to 15 ^ 1 = 14 in the FEC packet, and XOR with the neighbour's 1 gives 15 again.
        s.csrcs = {0xC0FFEE};
        s.padding = 2;
      }
      g.push_back(BuildRTP(s));
    }
    Decoder d = NewDecoder(kSSRC, 64);
    Feed(d, g, 7000, {7002});
    auto r = d.OnFEC(EncodeFEC(g, Cover(7000, 0xF000)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Packet, g[2]);
  }
}

TEST(DecoderTest, SkipsTheFECPacketsOwnCSRCsAndExtension) {
  const std::vector<Bytes> g = Group(300);
  Decoder d = NewDecoder(kSSRC, 64);
  Feed(d, g, 300, {303});
  // CSRC and extension words that would read as a plausible FEC header at offset 12.
  FECSpec spec = Cover(300, 0xFF00);
  // Read as an FEC header, these words give base 304, protection length 16 and mask 0x8000. Packet
  // 304 is present, so a decoder that did not step over them would skip the packet instead of
  // rebuilding 303.
  spec.csrcs = {0x00000130, 0x00000000, 0x00000010, 0x8000FFFF};
  spec.has_extension = true;
  spec.extension_words = {0x12345678};
  auto r = d.OnFEC(EncodeFEC(g, spec));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Seq, 303);
  EXPECT_EQ(r->Packet, g[3]);
}

TEST(DecoderTest, WritesTheDecodersSSRC) {
  const std::vector<Bytes> g = Group(0);
  Decoder d = NewDecoder(0xCAFEF00D, 64);
  Feed(d, g, 0, {4});
  auto r = d.OnFEC(EncodeFEC(g, Cover(0, 0xF800)));
  ASSERT_TRUE(r.has_value());
  // The sources carry kSSRC, so the expected packet is the original with bytes 8 to 11 replaced by
  // the decoder's value.
  Bytes want = g[4];
  PutU32(want.data() + 8, 0xCAFEF00D);
  EXPECT_EQ(r->Packet, want);
}

// Works only because a rebuilt packet joins the window: the first FEC packet restores 901, which
// leaves 902 as the second one's single gap. In the opposite order the 901/902 packet would find
// two missing and fail.
TEST(DecoderTest, RebuiltPacketHelpsTheNextFECPacket) {
  const std::vector<Bytes> g = Group(900);
  Decoder d = NewDecoder(kSSRC, 64);
  Feed(d, g, 900, {901, 902});
  auto first = d.OnFEC(EncodeFEC(g, Cover(900, 0xC000)));   // 900, 901
  auto second = d.OnFEC(EncodeFEC(g, Cover(900, 0x6000)));  // 901, 902
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->Packet, g[1]);
  EXPECT_EQ(second->Packet, g[2]);
  EXPECT_EQ(d.Stats().RecoveredOK, 2u);
}

// With both protected packets absent the FEC packet counts as failed and is dropped. Packet 50
// would later leave 51 as the only gap, but nothing looks at that FEC packet again.
TEST(DecoderTest, FECPacketsAreNotKeptForLaterSources) {
  const std::vector<Bytes> g = Group(50);
  Decoder d = NewDecoder(kSSRC, 64);
  Feed(d, g, 50, {50, 51});
  EXPECT_FALSE(d.OnFEC(EncodeFEC(g, Cover(50, 0xC000))).has_value());
  d.OnSource(50, g[0]);  // late arrival: no retroactive repair
  EXPECT_FALSE(d.Has(51));
  EXPECT_EQ(d.Stats().RecoveredFailed, 1u);
  EXPECT_EQ(d.Stats().RecoveredOK, 0u);
}

// Packet 1000 plus the numbers 0 to 63 make 65 arrivals for 64 places, so the oldest arrival goes
// although its number is the highest.
TEST(DecoderTest, EvictsInArrivalOrder) {
  Decoder d = NewDecoder(kSSRC, 64);
  const Bytes first = Source(1000, 40);
  d.OnSource(1000, first);
  std::vector<Bytes> later;
  for (std::uint16_t s = 0; s < 64; ++s) {
    later.push_back(Source(s, 40));
    d.OnSource(s, later.back());
  }
  EXPECT_FALSE(d.Has(1000));
  for (std::uint16_t s = 0; s < 64; ++s) EXPECT_TRUE(d.Has(s)) << s;

  // The evicted packet is missing to the next FEC packet, and comes back from its neighbour.
  std::vector<Bytes> pair = {first, Source(1001, 30)};
  d.OnSource(1001, pair[1]);  // evicts 0
  EXPECT_FALSE(d.Has(0));
  auto r = d.OnFEC(EncodeFEC(pair, Cover(1000, 0xC000)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Packet, first);
  EXPECT_FALSE(d.Has(1));  // the rebuilt packet took the oldest slot
}

// Sequence numbers that share their low bits pile up in one run of the index; evicting from the
// middle of such a run must leave every other packet findable.
TEST(DecoderTest, WindowHoldsTheLatestArrivalsWhateverTheirNumbers) {
  Decoder d = NewDecoder(kSSRC, 64);
  std::vector<std::uint16_t> arrived;
  const Bytes p = Source(0, 20);
  for (std::uint32_t i = 0; i < 400; ++i) {
    // Mostly multiples of 128, with some neighbours and repeats mixed in.
    const auto seq = static_cast<std::uint16_t>((i % 5 == 0 ? i : i * 128) + (i % 7 == 0 ? 1 : 0));
    // A number still among the last 64 distinct arrivals would not count as a new one. The min
    // keeps the search start inside the vector while fewer than 64 have arrived.
    if (std::find(arrived.end() - std::min<std::ptrdiff_t>(64, arrived.size()), arrived.end(),
                  seq) == arrived.end()) {
      arrived.push_back(seq);
    }
    d.OnSource(seq, p);
    const std::size_t keep = std::min<std::size_t>(64, arrived.size());
    std::set<std::uint16_t> window(arrived.end() - static_cast<std::ptrdiff_t>(keep), arrived.end());
    for (std::uint16_t s : window) ASSERT_TRUE(d.Has(s)) << "after " << i << ": " << s;
    for (std::size_t k = 0; k + keep < arrived.size(); ++k) {
      // An old entry may have arrived again later and be in the window by right, so only numbers
      // outside it must be gone.
      if (!window.count(arrived[k])) {
        ASSERT_FALSE(d.Has(arrived[k])) << "after " << i;
      }
    }
  }
}

TEST(DecoderTest, KeepsTheFirstCopyOfASequenceNumber) {
  const std::vector<Bytes> g = Group(20);
  Decoder d = NewDecoder(kSSRC, 64);
  Bytes buf = g[0];
  d.OnSource(20, buf);
  // The rebuild of 22 XORs in the stored copy of 20, so it matches only if the decoder kept its
  // own bytes, neither this overwritten buffer nor the second packet numbered 20.
  buf.assign(buf.size(), 0xEE);  // the caller reuses its buffer at once
  d.OnSource(20, Source(20, 77));  // a different packet under the same number
  d.OnSource(21, g[1]);
  auto r = d.OnFEC(EncodeFEC(g, Cover(20, 0xE000)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Packet, g[2]);
}

TEST(DecoderTest, IgnoresSourcesShorterThanAnRTPHeader) {
  Decoder d = NewDecoder(kSSRC, 64);
  const Bytes tiny(11, 0x80);
  d.OnSource(5, tiny);
  EXPECT_FALSE(d.Has(5));
}

}  // namespace
}  // namespace quibo::fec
