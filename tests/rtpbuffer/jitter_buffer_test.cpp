#include "rtpbuffer/jitter_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <random>
#include <vector>

#include "support/rtp_packet.h"

namespace quibo::rtpbuffer {
namespace {

using namespace std::chrono_literals;

// An RTP packet of the given size whose bytes depend on seq.
Bytes packet(std::uint16_t seq, std::size_t size = 200) {
  testsupport::RTPSpec spec;
  spec.seq = seq;
  spec.payload = testsupport::PatternPayload(size - 12, seq);
  return testsupport::BuildRTP(spec);
}

class JitterBufferTest : public ::testing::Test {
 protected:
  FakeClock clock;
  JitterBuffer jb = New(100ms, clock);
  std::array<std::uint8_t, MaxPacketSize> out{};

  // The next due packet, or an empty vector when none is due.
  Bytes release() {
    auto r = jb.TryRelease(out);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r.has_value() || !r->has_value()) return {};
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**r));
  }
  void expectBalanced() const {
    EXPECT_EQ(jb.Enqueued(), jb.Released() + jb.Dropped() + jb.Count());
  }
};

TEST_F(JitterBufferTest, ReleasedAfterTheDelayNotBefore) {
  const Bytes p = packet(1);
  jb.Enqueue(p);
  const auto due = clock.Now() + 100ms;
  EXPECT_EQ(jb.NextRelease(), due);
  clock.Advance(99ms);
  EXPECT_TRUE(release().empty());
  EXPECT_EQ(jb.Count(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(release(), p);
  EXPECT_EQ(jb.Count(), 0u);
  EXPECT_EQ(jb.Released(), 1u);
  EXPECT_FALSE(jb.NextRelease().has_value());
  EXPECT_TRUE(release().empty());  // empty ring
}

TEST_F(JitterBufferTest, OnlyTheHeadIsLookedAt) {
  jb.Enqueue(packet(1));
  clock.Advance(30ms);
  jb.Enqueue(packet(2));
  clock.Advance(70ms);
  EXPECT_EQ(release(), packet(1));
  EXPECT_EQ(jb.NextRelease(), clock.Now() + 30ms);
  EXPECT_TRUE(release().empty());
  clock.Advance(30ms);
  EXPECT_EQ(release(), packet(2));
}

TEST_F(JitterBufferTest, ArrivalOrderNotSequenceOrder) {
  const std::uint16_t seqs[] = {9, 3, 65535, 0, 3, 200};
  for (auto s : seqs) jb.Enqueue(packet(s));
  clock.Advance(100ms);
  for (auto s : seqs) EXPECT_EQ(release(), packet(s));
  EXPECT_TRUE(release().empty());
}

TEST_F(JitterBufferTest, FullRingDropsTheOldest) {
  for (std::uint16_t s = 0; s < DefaultCapacity + 1; ++s) jb.Enqueue(packet(s));
  EXPECT_EQ(jb.Dropped(), 1u);
  EXPECT_EQ(jb.Count(), DefaultCapacity);
  clock.Advance(100ms);
  EXPECT_EQ(release(), packet(1));
  // The slot just freed is the next one written; what was released must not change with it.
  const Bytes second = release();
  jb.Enqueue(packet(60000));
  jb.Enqueue(packet(60001));
  EXPECT_EQ(second, packet(2));
  expectBalanced();
}

TEST_F(JitterBufferTest, EmptyPacketIsIgnored) {
  jb.Enqueue(ByteView{});
  EXPECT_EQ(jb.Enqueued(), 0u);
  EXPECT_EQ(jb.Count(), 0u);
  EXPECT_FALSE(jb.NextRelease().has_value());
}

// A packet longer than a slot comes out whole. Cut to the first 1500 bytes, as a plain
// fixed-slot ring would, the ground station would get a corrupted datagram.
TEST_F(JitterBufferTest, OversizedPacketIsKeptWhole) {
  const std::size_t sizes[] = {1500, 1501, 2000, 9000, 1, 1400};
  std::vector<std::uint8_t> big(65536);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    jb.Enqueue(packet(static_cast<std::uint16_t>(i), std::max<std::size_t>(sizes[i], 12)));
  }
  EXPECT_EQ(jb.Oversized(), 3u);
  clock.Advance(100ms);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const Bytes want = packet(static_cast<std::uint16_t>(i), std::max<std::size_t>(sizes[i], 12));
    EXPECT_EQ(jb.HeadSize(), want.size());
    auto r = jb.TryRelease(big);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    ASSERT_EQ(**r, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), big.begin()));
  }
  expectBalanced();
}

TEST_F(JitterBufferTest, ShortBufferIsReportedAndThePacketStays) {
  const Bytes p = packet(5, 2000);
  jb.Enqueue(p);
  clock.Advance(100ms);
  auto r = jb.TryRelease(out);  // 1500 bytes
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrShortBuffer));
  EXPECT_EQ(jb.Count(), 1u);
  EXPECT_EQ(jb.Released(), 0u);
  ASSERT_EQ(jb.HeadSize(), p.size());
  std::vector<std::uint8_t> room(jb.HeadSize());
  auto again = jb.TryRelease(room);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(room, p);
}

// Oversized and regular packets sharing slots as the ring wraps several times, with releases,
// drops and a reference FIFO to compare against.
TEST_F(JitterBufferTest, MatchesAReferenceFIFO) {
  std::mt19937 rng(7);
  std::deque<Bytes> want;
  std::vector<std::uint8_t> big(4000);
  std::uint16_t seq = 0;
  std::uint64_t drops = 0;
  for (int step = 0; step < 20000; ++step) {
    // Mostly time moves slowly against the delay, so the ring fills up and drops; now and then
    // it jumps past the delay and a drain empties it.
    const auto what = rng() % 100;
    if (what < 95) {
      const std::size_t size = (rng() % 8 == 0) ? 1501 + rng() % 2000 : 12 + rng() % 1488;
      Bytes p = packet(seq++, size);
      jb.Enqueue(p);
      want.push_back(std::move(p));
      if (want.size() > DefaultCapacity) {
        want.pop_front();
        ++drops;
      }
    } else if (what < 97) {
      clock.Advance(std::chrono::milliseconds(rng() % 10 == 0 ? 150 : rng() % 5));
    } else {
      for (;;) {
        auto r = jb.TryRelease(big);
        ASSERT_TRUE(r.has_value());
        if (!r->has_value()) break;
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(**r)),
                  want.front());
        want.pop_front();
      }
    }
    ASSERT_EQ(jb.Count(), want.size());
    ASSERT_EQ(jb.Dropped(), drops);
    expectBalanced();
  }
  EXPECT_GT(drops, 0u);
  EXPECT_GT(jb.Released(), 0u);
}

}  // namespace
}  // namespace quibo::rtpbuffer
