#include "proxyrun/nack_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/scope.h"
#include "clilog/clilog.h"
#include "support/tools.h"

namespace quibo::proxyrun {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::WaitUntil;

void settle(int ms = 60) {
  WaitUntil([] { return false; }, ms);
}

std::vector<std::string> matching(const clilog::CaptureSink& log, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& m : log.Messages()) {
    if (m.find(part) != std::string::npos) out.push_back(m);
  }
  return out;
}

class PacerTest : public ::testing::Test {
 protected:
  // Sends pps originals per second for n half-second ticks, sampling at each tick.
  void stream(nackPacer& p, int pps, int ticks) {
    for (int i = 0; i < ticks; ++i) {
      for (int k = 0; k < pps / 2; ++k) p.ObserveOriginal();
      clock_.Advance(milliseconds(500));
      p.updateMeasuredPPS();
    }
  }
  void run(nackPacer& p) {
    p.Run(scope_, [this](std::uint32_t ssrc, std::uint16_t seq) {
      EXPECT_EQ(ssrc, 0xABCDu);
      released_.push_back(seq);
    });
  }
  ~PacerTest() override { scope_->Cancel(); }

  FakeClock clock_;
  ScopePtr scope_ = Scope::NewRoot();
  std::vector<std::uint16_t> released_;
};

TEST_F(PacerTest, OptionsFromConfigReplaceOnlyPositiveValues) {
  const pacerOptions d = defaultPacerOptions();
  EXPECT_EQ(d.BudgetFrac, 0.2);
  EXPECT_EQ(d.BootstrapPPS, 60);
  EXPECT_EQ(d.QueueCap, 1024);
  EXPECT_EQ(pacerOptionsFrom(0, 0).BudgetFrac, 0.2);
  EXPECT_EQ(pacerOptionsFrom(-1, -5).BootstrapPPS, 60);
  EXPECT_EQ(pacerOptionsFrom(0.5, 10).BudgetFrac, 0.5);
  EXPECT_EQ(pacerOptionsFrom(0.5, 10).BootstrapPPS, 10);
}

// The smoothed rate and the budget derived from it, step by step.
TEST_F(PacerTest, BudgetFollowsTheMeasuredRate) {
  struct Case {
    const char* name;
    int pps, ticks;
    double frac;
    std::uint64_t nominal;
    std::int64_t budget;
  };
  const Case cases[] = {
      // Young: the bootstrap rate whatever the stream does.
      {"young, one tick", 500, 1, 0.2, 50, 60},
      {"young, two ticks", 500, 2, 0.2, 95, 60},
      {"young, three ticks", 500, 3, 0.2, 135, 60},
      // From 5 s on: the share of the measured rate, never below 1.
      {"silent stream", 0, 12, 0.2, 0, 1},
      // Each step truncates: 0.9 x 0 + 0.1 x 4 stays 0, so such a stream measures 0 and the
      // budget is the floor of 1 either way.
      {"4 pps", 4, 200, 0.2, 0, 1},
      // 10 % steps with truncation settle just under the true rate.
      {"steady 500 pps", 500, 200, 0.2, 491, 98},
      {"steady 500 pps, half the budget", 500, 200, 0.5, 491, 245},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    pacerOptions o;
    o.BudgetFrac = c.frac;
    nackPacer p(o, clock);
    for (int i = 0; i < c.ticks; ++i) {
      for (int k = 0; k < c.pps / 2; ++k) p.ObserveOriginal();
      clock.Advance(milliseconds(500));
      p.updateMeasuredPPS();
    }
    EXPECT_EQ(p.Stats().NominalPPS, c.nominal) << c.name;
    EXPECT_EQ(p.budgetPPS(), c.budget) << c.name;
    EXPECT_EQ(p.Stats().BudgetPPS, c.budget) << c.name;
    EXPECT_EQ(p.Stats().Originals, static_cast<std::uint64_t>(c.pps / 2 * c.ticks)) << c.name;
  }
}

TEST_F(PacerTest, ALateSampleReplacesTheAverage) {
  nackPacer p(defaultPacerOptions(), clock_);
  stream(p, 500, 2);
  ASSERT_EQ(p.Stats().NominalPPS, 95u);
  for (int i = 0; i < 1000; ++i) p.ObserveOriginal();
  clock_.Advance(seconds(10));  // weight capped at 1
  p.updateMeasuredPPS();
  EXPECT_EQ(p.Stats().NominalPPS, 100u);
  // No time passed: no sample.
  p.updateMeasuredPPS();
  EXPECT_EQ(p.Stats().NominalPPS, 100u);
}

TEST_F(PacerTest, FullQueueDropsAndTheDropLineComesOncePerChange) {
  clilog::CaptureSink log;
  nackPacer p(defaultPacerOptions(), clock_);
  int accepted = 0;
  for (int i = 0; i < 1500; ++i) accepted += p.Enqueue(0xABCD, static_cast<std::uint16_t>(i));
  EXPECT_EQ(accepted, 1024);
  EXPECT_EQ(p.Stats().Enqueued, 1024u);
  EXPECT_EQ(p.Stats().Dropped, 476u);
  p.logTick();
  p.logTick();  // nothing new
  EXPECT_EQ(matching(log, "[NACK] pacer"),
            (std::vector<std::string>{
                "[NACK] pacer dropped=476 (cumulative) budget_pps=60 nominal_pps=0"}));
  p.Enqueue(1, 1);
  p.logTick();
  EXPECT_EQ(matching(log, "[NACK] pacer").size(), 2u);

  pacerOptions tiny;
  tiny.QueueCap = 0;  // means 1
  nackPacer q(tiny, clock_);
  EXPECT_TRUE(q.Enqueue(1, 1));
  EXPECT_FALSE(q.Enqueue(1, 2));
}

TEST_F(PacerTest, BurstReleasesTheBucketThenTheBootstrapRateInOrder) {
  nackPacer p(defaultPacerOptions(), clock_);
  run(p);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(p.Enqueue(0xABCD, static_cast<std::uint16_t>(i)));
  // Enqueue only queues: releasing happens on the loop.
  EXPECT_TRUE(released_.empty());
  ASSERT_TRUE(WaitUntil([&] { return released_.size() == 60; }));
  settle();
  EXPECT_EQ(released_.size(), 60u);  // the clock has not moved: no new tokens
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return released_.size() == 120; }));
  clock_.Advance(milliseconds(500));
  ASSERT_TRUE(WaitUntil([&] { return released_.size() == 150; }));
  settle();
  EXPECT_EQ(released_.size(), 150u);
  for (std::size_t i = 0; i < released_.size(); ++i) ASSERT_EQ(released_[i], i);
  EXPECT_EQ(p.Stats().Released, 150u);
  EXPECT_EQ(p.Queued(), 50u);
}

TEST_F(PacerTest, FractionsOfATokenAreKept) {
  nackPacer p(defaultPacerOptions(), clock_);
  run(p);
  for (int i = 0; i < 61; ++i) p.Enqueue(0xABCD, static_cast<std::uint16_t>(i));
  ASSERT_TRUE(WaitUntil([&] { return released_.size() == 60; }));
  EXPECT_EQ(p.Tokens(), 0);
  // 10 us at 60/s is 0.6 milli-tokens: nothing is added, and the time is not lost either.
  clock_.Advance(std::chrono::microseconds(10));
  p.pump();
  EXPECT_EQ(p.Tokens(), 0);
  clock_.Advance(std::chrono::microseconds(10));
  p.pump();
  EXPECT_EQ(p.Tokens(), 1);
  // 0.6 of a token, then 1.2: the 61st goes only then.
  clock_.Advance(milliseconds(10));
  p.pump();
  EXPECT_EQ(released_.size(), 60u);
  clock_.Advance(milliseconds(10));
  ASSERT_TRUE(WaitUntil([&] { return released_.size() == 61; }));
}

TEST_F(PacerTest, AfterBootstrapTheBucketShrinksToTheBudget) {
  nackPacer p(defaultPacerOptions(), clock_);
  run(p);
  clock_.Advance(seconds(6));  // no originals: budget 1, depth 1000 milli-tokens
  for (int i = 0; i < 5; ++i) p.Enqueue(0xABCD, static_cast<std::uint16_t>(i));
  ASSERT_TRUE(WaitUntil([&] { return released_.size() == 1; }));
  settle();
  EXPECT_EQ(released_.size(), 1u);
  // The wait for the next token is a real timer; step the fake clock and pump by hand.
  clock_.Advance(milliseconds(999));
  p.pump();
  EXPECT_EQ(released_.size(), 1u);
  clock_.Advance(milliseconds(1));
  p.pump();
  EXPECT_EQ(released_.size(), 2u);
}

TEST_F(PacerTest, RunActsOnceAndEndsWithItsScope) {
  nackPacer p(defaultPacerOptions(), clock_);
  run(p);
  int second = 0;
  p.Run(scope_, [&](std::uint32_t, std::uint16_t) { ++second; });
  for (int i = 0; i < 10; ++i) p.Enqueue(0xABCD, static_cast<std::uint16_t>(i));
  ASSERT_TRUE(WaitUntil([&] { return released_.size() == 10; }));
  EXPECT_EQ(second, 0);
  scope_->Cancel();
  p.Enqueue(0xABCD, 99);
  clock_.Advance(seconds(2));
  settle();
  EXPECT_EQ(released_.size(), 10u);
}

}  // namespace
}  // namespace quibo::proxyrun
