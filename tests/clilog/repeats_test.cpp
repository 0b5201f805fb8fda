/*
 * Checks the collapse of identical lines: the first is written at once, later ones are counted,
 * and a count line follows when the second is over. A text is written verbatim again only after a
 * second without it, a flush or a change of output or switch. The first tests drive Repeats
 * directly with scripted times; the fixture tests send lines through the global logger under a
 * fake clock, and check that no occurrence is lost.
 */
#include "clilog/repeats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <string>
#include <vector>

#include "clilog/clilog.h"

namespace quibo::clilog {
namespace {

using std::chrono::milliseconds;

const std::string kRefused = "Control read error: Connection refused";
const std::string kWrite = "MAVLink: Write to server error: write: connection refused";

// One step of a script: at `ms`, log `text`, or with an empty text look for due counts (tick),
// or with "flush" flush.
struct step {
  int ms;
  std::string text;
};

struct repeatsCase {
  const char* name;
  std::vector<step> script;
  std::vector<std::string> want;
};

std::vector<std::string> run(const std::vector<step>& script, RepeatsConfig cfg = {}) {
  Repeats r(cfg);
  const Clock::Steady t0{std::chrono::seconds(1000)};
  std::vector<std::string> out;
  for (const step& s : script) {
    const Clock::Steady now = t0 + milliseconds(s.ms);
    if (s.text.empty()) {
      r.Due(now, out);
    } else if (s.text == "flush") {
      r.Flush(out);
    } else {
      // Offer appends the line itself when it is to be written, after any count that is due, so
      // nothing is added here.
      r.Offer(s.text, s.text, now, out);
    }
  }
  return out;
}

// n logs of text from ms on, every `every` ms.
std::vector<step> burst(const std::string& text, int from, int n, int every) {
  std::vector<step> v;
  for (int i = 0; i < n; ++i) v.push_back({from + i * every, text});
  return v;
}

// The parts run in the order given and are not sorted by time.
std::vector<step> join(std::vector<std::vector<step>> parts) {
  std::vector<step> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(Repeats, CollapsesIdenticalLinesToTheFirstAndOneCountASecond) {
  const repeatsCase cases[] = {
      {"a line logged once is written once",
       {{0, kRefused}, {5000, ""}, {9000, "flush"}},
       {kRefused}},
      {"lines further apart than a second are each written verbatim",
       {{0, kRefused}, {1500, kRefused}, {3100, kRefused}, {9000, "flush"}},
       {kRefused, kRefused, kRefused}},
      {"a burst within one second: the first, then its count when the second is over",
       join({burst(kRefused, 0, 60, 16), {{1000, ""}}}),
       {kRefused, RepeatLine(kRefused, 59)}},
      {"a burst that lasts: one count line a second, nothing verbatim again",
       join({burst(kRefused, 0, 180, 16), {{3000, ""}, {5000, ""}}}),
       {kRefused, RepeatLine(kRefused, 62), RepeatLine(kRefused, 63), RepeatLine(kRefused, 54)}},
      {"after a quiet second the next occurrence is verbatim again",
       join({burst(kRefused, 0, 3, 100), {{1000, ""}, {2000, ""}, {2500, kRefused}}}),
       {kRefused, RepeatLine(kRefused, 2), kRefused}},
      {"a different line in between does not break the collapse (interleaved floods)",
       join({burst(kRefused, 0, 30, 30), burst(kWrite, 10, 30, 30), {{1200, ""}}}),
       {kRefused, kWrite, RepeatLine(kRefused, 29), RepeatLine(kWrite, 29)}},
      {"a due count is written before the next line, whichever it is",
       {{0, kRefused}, {100, kRefused}, {1100, kWrite}},
       {kRefused, RepeatLine(kRefused, 1), kWrite}},
      {"flush writes every pending count at once, first-seen order",
       {{0, kWrite}, {1, kRefused}, {2, kRefused}, {3, kWrite}, {4, kWrite}, {5, "flush"}},
       {kWrite, kRefused, RepeatLine(kWrite, 2), RepeatLine(kRefused, 1)}},
      {"after a flush the next occurrence is verbatim",
       {{0, kRefused}, {1, kRefused}, {2, "flush"}, {3, kRefused}, {4, "flush"}},
       {kRefused, RepeatLine(kRefused, 1), kRefused}},
      {"identical means identical: a level or a source of its own is another line",
       {{0, "ERROR x"}, {1, "WARN x"}, {2, "[RTP] x"}, {3, "x"}, {4, "ERROR x"}, {5, "flush"}},
       {"ERROR x", "WARN x", "[RTP] x", "x", RepeatLine("ERROR x", 1)}},
  };
  for (const repeatsCase& c : cases) {
    EXPECT_EQ(run(c.script), c.want) << c.name;
  }
}

TEST(Repeats, CountLineKeepsTheTextAndSaysHowMany) {
  EXPECT_EQ(RepeatLine(kRefused, 60),
            "Control read error: Connection refused (\xC3\x97" "60 in the last second)");
}

// Each of 20 texts is offered twice within 20 ms, so no second ends. A text given up to stay
// within 8 must have its count written at that moment, and the flush covers those still tracked:
// 20 lines and 20 counts.
TEST(Repeats, ManyDistinctLinesStayBoundedAndLoseNoCount) {
  RepeatsConfig cfg;
  cfg.max_tracked = 8;
  std::vector<step> script;
  for (int i = 0; i < 20; ++i) {
    script.push_back({i, "line " + std::to_string(i)});
    script.push_back({i, "line " + std::to_string(i)});
  }
  Repeats r(cfg);
  std::vector<std::string> out;
  const Clock::Steady t0{std::chrono::seconds(1000)};
  for (const step& s : script) {
    r.Offer(s.text, s.text, t0 + milliseconds(s.ms), out);
    EXPECT_LE(r.Tracked(), 8u);
  }
  r.Flush(out);
  // Every line verbatim once and its one repeat counted once, retired or flushed.
  EXPECT_EQ(out.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    const std::string l = "line " + std::to_string(i);
    EXPECT_EQ(std::count(out.begin(), out.end(), l), 1) << l;
    EXPECT_EQ(std::count(out.begin(), out.end(), RepeatLine(l, 1)), 1) << l;
  }
}

// The process-wide logger: what its output receives under a clock the test moves.
class LoggerRepeats : public ::testing::Test {
 protected:
  void SetUp() override {
    prevClock_ = SetClock(&clock_);
    prevOut_ = SetOutput([this](std::string_view l) { out_.emplace_back(l.substr(27)); });
  }
  void TearDown() override {
    // Replacing the output may write pending counts through the old lambda into out_, so it comes
    // before the clock is put back and while the fixture is alive.
    SetOutput(std::move(prevOut_));
    SetClock(prevClock_);
  }
  FakeClock clock_;
  const Clock* prevClock_ = nullptr;
  Output prevOut_;
  std::vector<std::string> out_;  // messages, stamp removed
};

TEST_F(LoggerRepeats, AFloodReachesTheOutputAsTheFirstLineAndOneCountASecond) {
  // The relay outage as the drone window saw it: two texts about 60 and 30 times a second, 35 s.
  int refused = 0, writes = 0;
  for (int ms = 0; ms < 35000; ms += 16) {
    // Formats to the same text as kRefused, which the checks below depend on.
    Logf("Control read error: %v", "Connection refused");
    ++refused;
    if (ms % 32 == 0) {
      Log(kWrite);
      ++writes;
    }
    clock_.Advance(milliseconds(16));
  }
  Log("[relay] Registered with 127.0.0.1:9000");
  // Two verbatim lines, at most 36 counts for each text and the closing line make 75, against more
  // than 3000 calls. This is checked before the flush adds the last counts.
  EXPECT_LE(out_.size(), 2u + 2u * 36u + 1u) << "the output was flooded";
  ASSERT_GE(out_.size(), 3u);
  EXPECT_EQ(out_[0], kRefused);
  EXPECT_EQ(out_[1], kWrite);
  EXPECT_EQ(out_.back(), "[relay] Registered with 127.0.0.1:9000");

  // Verbatim once each; every other occurrence is in a count, none lost.
  FlushRepeats();
  auto tally = [this](const std::string& text) {
    const std::string prefix = text + " (\xC3\x97";
    int verbatim = 0, counted = 0;
    for (const std::string& l : out_) {
      if (l == text) ++verbatim;
      // stoi reads the digits and stops at the space after them.
      if (l.rfind(prefix, 0) == 0) counted += std::stoi(l.substr(prefix.size()));
    }
    return std::pair{verbatim, counted};
  };
  // The gaps of 16 and 32 ms never leave a quiet second, so neither text may appear verbatim
  // twice; the rest must be found in the counts.
  EXPECT_EQ(tally(kRefused), std::pair(1, refused - 1));
  EXPECT_EQ(tally(kWrite), std::pair(1, writes - 1));
}

TEST_F(LoggerRepeats, TheCountOfAnEndedBurstIsWrittenByTheTickWithoutFurtherLines) {
  for (int i = 0; i < 10; ++i) Log(kRefused);
  // The clock has not moved, so this tick must leave the 9 repeats pending.
  TickRepeats();
  EXPECT_EQ(out_, (std::vector<std::string>{kRefused})) << "counted before its second was over";
  clock_.Advance(std::chrono::seconds(1));
  TickRepeats();
  EXPECT_EQ(out_, (std::vector<std::string>{kRefused, RepeatLine(kRefused, 9)}));
}

TEST_F(LoggerRepeats, PendingCountsAreNeverLostWhenTheRunOrTheOutputEnds) {
  Log(kRefused);
  Log(kRefused);
  Log(kRefused);
  FlushRepeats();
  EXPECT_EQ(out_, (std::vector<std::string>{kRefused, RepeatLine(kRefused, 2)}));

  // Replacing the output hands the old one the counts of what it saw verbatim.
  out_.clear();
  Log(kWrite);
  Log(kWrite);
  std::vector<std::string> next;
  // The old output gets its pending count before the new one takes over, because it is the one
  // that showed the line being counted.
  Output mine = SetOutput([&next](std::string_view l) { next.emplace_back(l.substr(27)); });
  EXPECT_EQ(out_, (std::vector<std::string>{kWrite, RepeatLine(kWrite, 1)}));
  Log(kWrite);
  // The new output has not shown this text yet, so a count without the line would make no sense
  // there.
  EXPECT_EQ(next, (std::vector<std::string>{kWrite})) << "a new output starts with the line itself";
  // Needed before the test returns, as the lambda refers to the local vector.
  SetOutput(std::move(mine));
}

TEST_F(LoggerRepeats, CollapsingOffPassesEveryLineAfterThePendingCounts) {
  Log(kRefused);
  Log(kRefused);
  // Switching off writes the pending count first, so it stays ahead of the lines that now pass
  // straight through. It returns the earlier setting.
  const bool was = CollapseRepeats(false);
  EXPECT_TRUE(was);
  Log(kRefused);
  Log(kRefused);
  CollapseRepeats(true);
  // Collapsing starts afresh after the switch: this line is verbatim although the same text was
  // just written, and the next one is its single repeat.
  Log(kRefused);
  Log(kRefused);
  FlushRepeats();
  EXPECT_EQ(out_, (std::vector<std::string>{kRefused, RepeatLine(kRefused, 1), kRefused, kRefused,
                                            kRefused, RepeatLine(kRefused, 1)}));
}

// With collapsing on, five identical lines would give one line and a count; the sink gets all
// five.
TEST_F(LoggerRepeats, CaptureSinkSeesEveryLineAsLogged) {
  CaptureSink sink;
  for (int i = 0; i < 5; ++i) Log(kRefused);
  EXPECT_EQ(sink.Messages(), std::vector<std::string>(5, kRefused));
}

}  // namespace
}  // namespace quibo::clilog
