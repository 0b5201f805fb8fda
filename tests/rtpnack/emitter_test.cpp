#include "rtpnack/emitter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <vector>

#include "rtpnack/generic_nack.h"
#include "support/tools.h"

namespace quibo::rtpnack {
namespace {

using namespace std::chrono_literals;
using Seqs = std::vector<std::uint16_t>;

constexpr std::uint32_t kSender = 0x5E5E5E5E;
constexpr std::uint32_t kMedia = 0x0000BEEF;

// Every sequence number a Generic NACK asks for, PID first then its BLP bits, entry by entry.
Seqs requestedIn(const Bytes& p) {
  Seqs out;
  for (std::size_t at = HeaderSize; at + FCISize <= p.size(); at += FCISize) {
    const std::uint16_t pid = GetU16(p.data() + at);
    const std::uint16_t blp = GetU16(p.data() + at + 2);
    out.push_back(pid);
    for (int i = 0; i < 16; ++i) {
      if (blp & (1u << i)) out.push_back(static_cast<std::uint16_t>(pid + i + 1));
    }
  }
  return out;
}

class EmitterTest : public ::testing::Test {
 protected:
  // The client's settings.
  EmitterOptions opts{50ms, 200ms, 60, 6};
  FakeClock clock;
  std::vector<Bytes> sent;
  std::unique_ptr<Emitter> em;

  void make(std::uint32_t media = kMedia) {
    em = NewEmitter(kSender, media, [this](ByteView p) { sent.emplace_back(p.begin(), p.end()); },
                    opts, clock);
  }
  void SetUp() override { make(); }

  void loss(Seqs s, std::uint32_t media = kMedia) { em->OnLoss(media, s); }
  // Moves the clock on and ticks at the new time.
  void tickAfter(std::chrono::nanoseconds d) {
    clock.Advance(d);
    em->tick(clock.Now());
  }
};

TEST_F(EmitterTest, LossIsRequestedOnceItIsAggWindowOld) {
  em->tick(clock.Now());  // a tick, then a loss just after it
  clock.Advance(1ms);
  loss({500});
  tickAfter(49ms);  // first tick after the loss: 49 ms old
  EXPECT_TRUE(sent.empty());
  tickAfter(1ms);  // exactly AggWindow old
  ASSERT_EQ(sent.size(), 1u);
  auto want = Encode(kSender, kMedia, Seqs{500});
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(sent[0], *want);
  auto st = em->Stats();
  EXPECT_EQ(st.NacksEmitted, 1u);
  EXPECT_EQ(st.SeqsRequested, 1u);
  EXPECT_EQ(st.QueueDepth, 0u);
  tickAfter(50ms);  // nothing left to ask for
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(EmitterTest, OneNackCarriesEveryDueNumberSortedNumerically) {
  loss({300, 7, 301});
  clock.Advance(10ms);
  loss({65535, 2});
  tickAfter(40ms);  // first batch due, second 40 ms old
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(requestedIn(sent[0]), (Seqs{7, 300, 301}));
  tickAfter(10ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(requestedIn(sent[1]), (Seqs{2, 65535}));
  EXPECT_EQ(em->Stats().SeqsRequested, 5u);
}

TEST_F(EmitterTest, BurstRule) {
  loss({10, 11, 13, 20, 21, 22, 23, 24, 25});
  tickAfter(50ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(requestedIn(sent[0]), (Seqs{10, 11, 13}));
  ASSERT_EQ(sent[0].size(), 16u);
  EXPECT_EQ(GetU16(sent[0].data() + 12), 10);
  EXPECT_EQ(GetU16(sent[0].data() + 14), 5);
  EXPECT_EQ(em->Stats().SuppressedByBurst, 6u);
  EXPECT_EQ(em->Stats().QueueDepth, 6u);

  loss({26});
  tickAfter(25ms);  // 26 not due yet: 20..25 are still a run of six
  EXPECT_EQ(em->Stats().SuppressedByBurst, 12u);
  tickAfter(25ms);  // 20..26, seven in a row
  EXPECT_EQ(em->Stats().SuppressedByBurst, 19u);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(em->Stats().QueueDepth, 7u);

  for (std::uint16_t s = 20; s <= 26; ++s) em->OnArrival(s);
  EXPECT_EQ(em->Stats().QueueDepth, 0u);
  EXPECT_EQ(em->Stats().CancelledByReorder, 7u);
}

// A burst across the wrap is one burst. Taken literally (numeric order, runs cut where the next
// number is not the previous plus one) 65533..2 is two runs of three and would be requested.
TEST_F(EmitterTest, BurstAcrossWrapIsOneRun) {
  struct Case {
    const char* name;
    Seqs lost;
    Seqs want;  // requested; empty: no NACK
    std::uint64_t burst;
  };
  const Case cases[] = {
      {"six across the wrap", {65533, 65534, 65535, 0, 1, 2}, {}, 6},
      {"five across the wrap", {65534, 65535, 0, 1, 2}, {0, 1, 2, 65534, 65535}, 0},
      {"wrap run and an unrelated short one", {65535, 0, 1, 2, 3, 4, 9000}, {9000}, 6},
      {"ends of the range without the wrap", {0, 1, 2, 65533, 65535}, {0, 1, 2, 65533, 65535}, 0},
      {"long run at the bottom alone", {0, 1, 2, 3, 4, 5, 65535 - 1}, {65534}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    make();
    loss(c.lost);
    tickAfter(50ms);
    if (c.want.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(requestedIn(sent[0]), c.want);
    }
    EXPECT_EQ(em->Stats().SuppressedByBurst, c.burst);
  }
}

TEST_F(EmitterTest, BurstRuleOff) {
  opts.BurstSkipMin = 0;
  make();
  Seqs run;
  for (std::uint16_t s = 100; s < 140; ++s) run.push_back(s);
  loss(run);
  tickAfter(50ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(requestedIn(sent[0]), run);
  EXPECT_EQ(em->Stats().SuppressedByBurst, 0u);
}

TEST_F(EmitterTest, RateCapHoldsTheSixtyFirstUntilTheWindowMoves) {
  opts.AggWindow = 10ms;
  make();
  const auto first = clock.Now() + 10ms;
  for (std::uint16_t i = 0; i < 60; ++i) {
    loss({static_cast<std::uint16_t>(i * 100)});
    tickAfter(10ms);
  }
  ASSERT_EQ(sent.size(), 60u);
  loss({7000, 7001});
  tickAfter(10ms);  // 61st within the second
  EXPECT_EQ(sent.size(), 60u);
  EXPECT_EQ(em->Stats().SuppressedByRateCap, 2u);
  EXPECT_EQ(em->Stats().QueueDepth, 2u);

  clock.Advance(first + 1s - 1ns - clock.Now());
  em->tick(clock.Now());
  EXPECT_EQ(sent.size(), 60u);
  EXPECT_EQ(em->Stats().SuppressedByRateCap, 4u);  // counted again at every tick that holds it

  tickAfter(1ns);  // the oldest send is now exactly 1 s old
  ASSERT_EQ(sent.size(), 61u);
  EXPECT_EQ(requestedIn(sent[60]), (Seqs{7000, 7001}));
  EXPECT_EQ(em->Stats().NacksEmitted, 61u);
}

TEST_F(EmitterTest, RateCapOff) {
  opts.RateCapPerSec = 0;
  opts.AggWindow = 1ms;
  make();
  for (std::uint16_t i = 0; i < 200; ++i) {
    loss({static_cast<std::uint16_t>(i * 100)});
    tickAfter(1ms);
  }
  EXPECT_EQ(sent.size(), 200u);
  EXPECT_EQ(em->Stats().SuppressedByRateCap, 0u);
}

TEST_F(EmitterTest, DedupWithinRequestTTL) {
  loss({42});
  tickAfter(50ms);
  ASSERT_EQ(sent.size(), 1u);

  clock.Advance(100ms);
  loss({42});
  EXPECT_EQ(em->Stats().SuppressedByDedup, 1u);
  EXPECT_EQ(em->Stats().QueueDepth, 0u);

  clock.Advance(100ms);  // exactly RequestTTL after the request: asked for again
  loss({42});
  EXPECT_EQ(em->Stats().SuppressedByDedup, 1u);
  EXPECT_EQ(em->Stats().QueueDepth, 1u);
  loss({42});  // already pending: neither counted nor re-timed
  EXPECT_EQ(em->Stats().SuppressedByDedup, 1u);
  tickAfter(50ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(requestedIn(sent[1]), (Seqs{42}));
}

TEST_F(EmitterTest, ArrivalWithdrawsOnlyPendingNumbers) {
  loss({1, 2, 3});
  em->OnArrival(2);
  em->OnArrival(9);  // never lost
  EXPECT_EQ(em->Stats().CancelledByReorder, 1u);
  tickAfter(50ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(requestedIn(sent[0]), (Seqs{1, 3}));

  em->OnArrival(1);  // after its NACK: nothing changes, the request still counts for dedup
  EXPECT_EQ(em->Stats().CancelledByReorder, 1u);
  loss({1});
  EXPECT_EQ(em->Stats().SuppressedByDedup, 1u);
}

TEST_F(EmitterTest, NothingIsSentUntilTheMediaSSRCIsKnown) {
  make(0);
  loss({1, 2}, 0);
  tickAfter(50ms);
  loss({3}, 0);
  tickAfter(50ms);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(em->Stats().QueueDepth, 3u);

  em->OnLoss(kMedia, Seqs{});  // an empty report names no SSRC
  tickAfter(50ms);
  EXPECT_TRUE(sent.empty());

  loss({4}, kMedia);
  tickAfter(50ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(GetU32(sent[0].data() + 8), kMedia);
  EXPECT_EQ(requestedIn(sent[0]), (Seqs{1, 2, 3, 4}));

  loss({9}, 0x1234);  // the latest non-zero SSRC wins
  loss({10}, 0);
  tickAfter(50ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(GetU32(sent[1].data() + 8), 0x1234u);
}

TEST_F(EmitterTest, CallbackMayReenter) {
  EmitterStats seen;
  bool reentered = false;
  em = NewEmitter(
      kSender, kMedia,
      [&](ByteView p) {
        sent.emplace_back(p.begin(), p.end());
        if (reentered) return;
        reentered = true;
        seen = em->Stats();
        // The numbers just sent are already requested: a repeat report is a duplicate.
        em->OnLoss(kMedia, Seqs{5, 6, 77});
        em->tick(clock.Now() + 1h);  // 77 becomes due at once and goes out from inside
      },
      opts, clock);
  loss({5, 6});
  tickAfter(50ms);
  EXPECT_EQ(seen.QueueDepth, 0u);
  EXPECT_EQ(em->Stats().SuppressedByDedup, 2u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(requestedIn(sent[0]), (Seqs{5, 6}));
  EXPECT_EQ(requestedIn(sent[1]), (Seqs{77}));
}

TEST(NewEmitter, NonPositiveAggWindowBecomesDefault) {
  for (auto window : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5ms)}) {
    FakeClock clock;
    int sends = 0;
    auto em = NewEmitter(1, 2, [&](ByteView) { ++sends; }, {window, 200ms, 0, 0}, clock);
    em->OnLoss(2, Seqs{1});
    clock.Advance(DefaultAggWindow - 1ns);
    em->tick(clock.Now());
    EXPECT_EQ(sends, 0);
    clock.Advance(1ns);
    em->tick(clock.Now());
    EXPECT_EQ(sends, 1);
  }
}

TEST(EmitterRun, TicksOnTheEventLoopUntilTheScopeEnds) {
  FakeClock clock;
  std::vector<Bytes> sent;
  auto em = NewEmitter(1, 2, [&](ByteView p) { sent.emplace_back(p.begin(), p.end()); },
                       {5ms, 200ms, 0, 0}, clock);
  auto scope = Scope::NewRoot();
  em->OnLoss(2, Seqs{8});
  clock.Advance(5ms);
  em->Run(scope);
  EXPECT_TRUE(em->Running());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !sent.empty(); }));
  EXPECT_EQ(requestedIn(sent[0]), (Seqs{8}));
  scope->Cancel();
  EXPECT_FALSE(em->Running());

  auto done = Scope::NewRoot();
  done->Cancel();
  em->Run(done);
  EXPECT_FALSE(em->Running());
}

}  // namespace
}  // namespace quibo::rtpnack
