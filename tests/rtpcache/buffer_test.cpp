/*
 * Checks a packet cache that keeps one ring per SSRC: which sequence numbers a ring still holds,
 * how a miss is reported, and what bounds its slots, its bytes and the number of rings. Packet
 * builds the same bytes again from the same arguments, so a test can store a packet and later
 * compare the lookup with a fresh build. Outcome turns a lookup into a word where the kind of miss
 * matters. Tests share no buffer, and the order of puts within each matters, because it decides
 * what is dropped first.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "rtpcache/rtpcache.h"
#include "support/rtp_packet.h"

namespace quibo::rtpcache {
namespace {

using testsupport::BuildRTCPReceiverReport;
using testsupport::BuildRTCPSenderReport;
using testsupport::BuildRTP;
using testsupport::PatternPayload;
using testsupport::RTPSpec;

constexpr std::uint32_t kSSRC = 0x11223344;

Bytes Packet(std::uint16_t seq, std::uint32_t ssrc = kSSRC, std::size_t payload = 100) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = ssrc;
  // The seed mixes both numbers, so bytes taken from another slot or ring show up in a comparison.
  s.payload = PatternPayload(payload, seq ^ ssrc);
  return BuildRTP(s);
}

// "ok", "evicted" or "not found", so a table can say what a lookup must give.
std::string Outcome(const Buffer& b, std::uint32_t ssrc, std::uint16_t seq) {
  auto r = b.Get(ssrc, seq);
  if (r) return "ok";
  if (r.error().Is(ErrEvicted)) return "evicted";
  if (r.error().Is(ErrNotFound)) return "not found";
  // An unexpected error fails the comparison with its own text in the output.
  return "other: " + r.error().Message();
}

TEST(BufferTest, ErrorTexts) {
  EXPECT_STREQ(ErrEvicted.text, "rtpcache: packet evicted");
  EXPECT_STREQ(ErrNotFound.text, "rtpcache: not found");
}

TEST(BufferTest, LookupTable) {
  struct Lookup {
    std::uint16_t seq;
    const char* want;
  };
  struct Case {
    const char* name;
    int cap;
    std::vector<std::uint16_t> puts;
    std::vector<Lookup> lookups;
  };
  // A missing number behind the oldest one held is evicted, one ahead of it is not found, measured
  // in 16 bits: with 65530 the oldest, 65520 is 10 behind and 10 is 16 ahead. From 100, a distance
  // of 32767 is still ahead and 32768 already counts as behind.
  const Case cases[] = {
      {"ring of 4 fed 1 to 6", 4, {1, 2, 3, 4, 5, 6},
       {{3, "ok"}, {4, "ok"}, {5, "ok"}, {6, "ok"}, {1, "evicted"}, {2, "evicted"}, {9, "not found"}}},
      {"oldest 65530 after wrap-around", 10, {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3},
       {{65520, "evicted"}, {10, "not found"}, {65530, "ok"}, {0, "ok"}, {3, "ok"}, {65529, "evicted"}}},
      {"capacity below 1 keeps one", 0, {1, 2}, {{1, "evicted"}, {2, "ok"}}},
      {"half the sequence space ahead is evicted", 4, {100}, {{100 + 32768, "evicted"}, {100 + 32767, "not found"}}},
      {"empty ring", 4, {}, {{0, "not found"}}},
  };
  for (const Case& c : cases) {
    auto b = NewBuffer(c.cap);
    for (std::uint16_t s : c.puts) b->Put(kSSRC, s, Packet(s));
    for (const Lookup& l : c.lookups) EXPECT_EQ(Outcome(*b, kSSRC, l.seq), l.want) << c.name << " seq " << l.seq;
    // Nothing was written under this SSRC, so even a number held by the other ring is not found.
    EXPECT_EQ(Outcome(*b, kSSRC + 1, c.puts.empty() ? 0 : c.puts.back()), "not found") << c.name;
  }
}

TEST(BufferTest, GetReturnsThePacketStored) {
  auto b = NewBuffer(1024);
  for (std::uint16_t s = 0; s < 3000; ++s) b->Put(kSSRC, s, Packet(s, kSSRC, 10 + s % 1400));
  // The last 1024 of 3000 are 1976 to 2999, which makes 1975 the first one gone.
  for (std::uint16_t s = 3000 - 1024; s < 3000; ++s) {
    auto got = b->Get(kSSRC, s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, Packet(s, kSSRC, 10 + s % 1400)) << s;
  }
  EXPECT_EQ(Outcome(*b, kSSRC, 3000 - 1025), "evicted");
}

// A repeat takes a slot of its own instead of replacing the first copy, so three slots hold 5, 5
// and 6 before 7 arrives.
TEST(BufferTest, NewestCopyOfARepeatedNumberWins) {
  auto b = NewBuffer(3);
  const Bytes first = {1}, second = {2};
  b->Put(kSSRC, 5, first);
  b->Put(kSSRC, 5, second);
  EXPECT_EQ(*b->Get(kSSRC, 5), second);
  b->Put(kSSRC, 6, Packet(6));
  b->Put(kSSRC, 7, Packet(7));  // drops the first copy of 5, the second is kept
  EXPECT_EQ(*b->Get(kSSRC, 5), second);
  b->Put(kSSRC, 8, Packet(8));  // drops the second copy: 5 is now before the oldest (6)
  EXPECT_EQ(Outcome(*b, kSSRC, 5), "evicted");
}

TEST(BufferTest, CopiesAreNeverShared) {
  auto b = NewBuffer(8);
  Bytes pkt = Packet(1);
  const Bytes original = pkt;
  b->Put(kSSRC, 1, pkt);
  // Changes the caller's bytes after Put; further down the returned bytes are changed too, and
  // neither may reach the stored packet.
  pkt[20] ^= 0xFF;
  auto got = b->Get(kSSRC, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, original);
  (*got)[20] ^= 0xFF;
  EXPECT_EQ(*b->Get(kSSRC, 1), original);
}

TEST(BufferTest, PutRTPStoresOnlyRTP) {
  Bytes shortPkt = Packet(1, 0xAA);
  shortPkt.resize(11);
  Bytes v0 = Packet(1, 0xAA);
  v0[0] = 0x00;
  struct Case {
    const char* name;
    Bytes pkt;
  };
  const Case rejected[] = {
      {"11 bytes", shortPkt},
      {"version 0", v0},
      {"sender report", BuildRTCPSenderReport(0xAA, 0x0000000100000001, 1, 2, 3)},
      {"receiver report", BuildRTCPReceiverReport(0xAA)},
      {"type 192", [] { Bytes p = Packet(1, 0xAA); p[1] = 192; return p; }()},
      {"type 223", [] { Bytes p = Packet(1, 0xAA); p[1] = 223; return p; }()},
  };
  auto b = NewBuffer(16);
  for (const Case& c : rejected) {
    EXPECT_FALSE(b->PutRTP(c.pkt)) << c.name;
    EXPECT_EQ(b->Rings(), 0u) << c.name;
  }
  // An empty packet must not even create a ring.
  b->Put(0xAA, 1, Bytes{});
  EXPECT_EQ(b->Rings(), 0u);
  EXPECT_EQ(Outcome(*b, 0xAA, 1), "not found");

  // 191 and 224 sit just outside the refused range of 192 to 223. Each round stores number 7
  // again, so Get must give the latest copy.
  for (std::uint8_t second : {0x60, 191, 224}) {
    Bytes p = Packet(7, 0xBB);
    p[1] = second;
    EXPECT_TRUE(b->PutRTP(p)) << int{second};
    EXPECT_EQ(*b->Get(0xBB, 7), p);
  }
}

TEST(BufferTest, LeastRecentlyWrittenRingMakesRoom) {
  auto b = NewBuffer(16);
  for (std::uint32_t s = 1; s <= MaxRings; ++s) b->Put(s, 40, Packet(40, s));
  b->Put(1, 41, Packet(41, 1));  // ring 2 is now the least recently written
  // Needs MaxRings to be below 100, or this SSRC would already have a ring and nothing would be
  // dropped.
  b->Put(100, 50, Packet(50, 100));
  EXPECT_EQ(b->Rings(), MaxRings);
  EXPECT_EQ(b->RingsDropped(), 1u);
  // The whole ring went, so there is no oldest number left to call 40 evicted against.
  EXPECT_EQ(Outcome(*b, 2, 40), "not found");
  EXPECT_EQ(Outcome(*b, 1, 40), "ok");
  EXPECT_EQ(Outcome(*b, 100, 50), "ok");
  // The new ring took over the old one's storage but none of its packets.
  EXPECT_EQ(Outcome(*b, 100, 40), "evicted");
  // A number behind the oldest is still accepted, and once stored it is found.
  b->Put(100, 40, Packet(40, 100));
  EXPECT_EQ(*b->Get(100, 40), Packet(40, 100));
}

TEST(BufferTest, RingOf64KiBPacketsKeeps64) {
  auto b = NewBuffer(1024);
  // 64 packets of 65536 bytes are 4194304 bytes, so the byte budget runs out long before the 1024
  // slots and 36 to 99 remain.
  for (std::uint16_t s = 0; s < 100; ++s) b->Put(kSSRC, s, PatternPayload(64 * 1024, s));
  for (std::uint16_t s = 36; s < 100; ++s) {
    auto got = b->Get(kSSRC, s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, PatternPayload(64 * 1024, s)) << s;
  }
  EXPECT_EQ(Outcome(*b, kSSRC, 35), "evicted");
  // Larger than the whole budget: not stored, nothing dropped.
  b->Put(kSSRC, 200, Bytes(MaxRingBytes + 1, 0));
  // 200 is ahead of the oldest, 36, hence not found and not evicted.
  EXPECT_EQ(Outcome(*b, kSSRC, 200), "not found");
  EXPECT_EQ(Outcome(*b, kSSRC, 36), "ok");
}

// Random sizes: what a ring keeps is always the newest run of packets, byte for byte, within
// the budget, and not much less than the budget allows.
TEST(BufferTest, ByteBudgetKeepsNewestSuffix) {
  std::mt19937 rng(3);
  auto b = NewBuffer(4096);
  std::vector<Bytes> sent;
  for (std::uint16_t s = 0; s < 3000; ++s) {
    const std::size_t n = 1 + rng() % (s % 50 == 0 ? 65000 : 3000);
    sent.push_back(PatternPayload(n, s));
    b->Put(kSSRC, s, sent.back());
    // The checks below go through everything sent so far, so they run only on every 97th put.
    if (s % 97 != 0) continue;
    // Walks back from the newest packet to the first miss; first ends as the oldest number of the
    // unbroken run.
    std::size_t first = s + 1;
    while (first > 0 && b->Get(kSSRC, static_cast<std::uint16_t>(first - 1))) --first;
    std::size_t held = 0, largest = 0;
    for (std::size_t k = first; k <= s; ++k) {
      held += sent[k].size();
      largest = std::max(largest, sent[k].size());
    }
    ASSERT_LE(held, MaxRingBytes) << s;
    // No older packet may survive behind the gap, or the ring would not hold a single run.
    for (std::size_t k = 0; k < first; ++k) {
      ASSERT_EQ(Outcome(*b, kSSRC, static_cast<std::uint16_t>(k)), "evicted") << s << " " << k;
    }
    for (std::size_t k = first; k <= s; ++k) ASSERT_EQ(*b->Get(kSSRC, static_cast<std::uint16_t>(k)), sent[k]);
    // 3000 puts cannot fill 4096 slots, so a drop here comes from the byte budget. The largest
    // packet is 65000 bytes, which the allowance of two times 65001 covers.
    if (first > 0 && s - first + 1 < 4096) {
      // Dropped for bytes, not slots: the arena's slack is at most two packets.
      ASSERT_GT(held + 2 * 65001, MaxRingBytes) << s;
    }
  }
}

TEST(BufferTest, SprayStaysBoundedAndRealStreamSurvives) {
  std::mt19937 rng(11);
  auto b = NewBuffer(1024);
  std::uint16_t seq = 0;
  for (int i = 0; i < 4000; ++i) {
    // The real stream writes once a round with only three sprayed SSRCs in between, which keeps
    // its ring among the recently written.
    b->PutRTP(Packet(seq++, kSSRC, 1200));
    for (int k = 0; k < 3; ++k) {
      RTPSpec s;
      s.ssrc = rng();
      s.seq = static_cast<std::uint16_t>(rng());
      s.payload = PatternPayload(rng() % 1400, k);
      b->PutRTP(BuildRTP(s));
      EXPECT_FALSE(b->PutRTP(BuildRTCPSenderReport(rng(), (std::uint64_t{rng()} << 32) | rng(), 1, 1, 1)));
    }
    ASSERT_LE(b->Rings(), MaxRings);
  }
  // Compares with != because sequence numbers wrap; here it runs from 2976 to 3999.
  for (std::uint16_t s = seq - 1024; s != seq; ++s) {
    ASSERT_EQ(*b->Get(kSSRC, s), Packet(s, kSSRC, 1200)) << s;
  }
}

TEST(BufferTest, WarmPutDoesNotAllocate) {
  auto b = NewBuffer(1024);
  std::vector<Bytes> pkts;
  // Built before counting starts, since building a packet allocates.
  for (std::uint16_t s = 0; s < 64; ++s) pkts.push_back(Packet(s, kSSRC, 1200));
  // Four times round the 1024 slots, so storage has grown to its working size before the count
  // begins.
  for (int i = 0; i < 4096; ++i) b->Put(kSSRC, static_cast<std::uint16_t>(i), pkts[i % 64]);
  std::size_t stored = 0;
  {
    testing::AllocCounter allocs;
    for (int i = 4096; i < 3 * 4096; ++i) {
      b->Put(kSSRC, static_cast<std::uint16_t>(i), pkts[i % 64]);
      stored += b->PutRTP(pkts[i % 64]);
    }
    EXPECT_EQ(allocs.Count(), 0);
  }
  // Shows that PutRTP accepted each packet: refused ones would also have allocated nothing.
  EXPECT_EQ(stored, 2u * 4096);
}

}  // namespace
}  // namespace quibo::rtpcache
