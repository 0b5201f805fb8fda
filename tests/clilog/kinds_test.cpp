/*
 * Checks the collapse of lines that differ in their values but share a kind, such as one format
 * text. A kind may write a budget of lines in a second; the rest are counted, and one line with
 * the count follows when that second is over. The first tests drive Kinds directly with scripted
 * times, and the fixture tests go through the global logger, where the collapse of identical lines
 * works as well. Time moves only by script or by a fake clock, so no test waits.
 */
#include "clilog/kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clilog/clilog.h"
#include "clilog/slog.h"

namespace quibo::clilog::kinds_testing {
namespace {

using std::chrono::milliseconds;

// Serves both as the format text and as the kind handed to Offer.
const std::string kGcs = "MAVLink: GCS address updated from %s to %s";
const std::string kWrite = "MAVLink write to server error: %v";

std::string gcs(int from, int to) {
  return Format(kGcs, "127.0.0.1:" + std::to_string(from), "127.0.0.1:" + std::to_string(to));
}
std::string writeErr(int n) { return Format(kWrite, "error " + std::to_string(n)); }

// One step of a script: at `ms`, a line of `kind`; an empty text looks for due counts (tick),
// "flush" flushes.
struct step {
  int ms;
  std::string kind;
  std::string text;
};

// Plays a script against a fresh Kinds and returns what would be written, in order. Times are
// offsets from a fixed start, so the steps must come sorted by ms.
std::vector<std::string> run(const std::vector<step>& script, std::size_t budget) {
  RepeatsConfig cfg;
  cfg.kind_budget = budget;
  Kinds k(cfg);
  const Clock::Steady t0{std::chrono::seconds(1000)};
  std::vector<std::string> out;
  for (const step& s : script) {
    const Clock::Steady now = t0 + milliseconds(s.ms);
    if (s.text.empty()) {
      k.Due(now, out);
    } else if (s.text == "flush") {
      // Offer first appends any count that is due and then says whether the line may be written.
      // The caller appends the line itself, which keeps an old count ahead of the new line.
      k.Flush(out);
    } else if (k.Offer(s.kind, s.text, now, out)) {
      out.push_back(s.text);
    }
  }
  return out;
}

// n lines of the GCS kind from ms on, every `every` ms, each with its own addresses.
std::vector<step> gcsBurst(int from, int n, int every, int firstPort = 5000) {
  std::vector<step> v;
  for (int i = 0; i < n; ++i) v.push_back({from + i * every, kGcs, gcs(firstPort + i, firstPort + i + 1)});
  return v;
}

std::vector<step> join(std::vector<std::vector<step>> parts) {
  std::vector<step> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  std::stable_sort(v.begin(), v.end(), [](const step& a, const step& b) { return a.ms < b.ms; });
  return v;
}

TEST(Kinds, WritesABudgetOfEachKindASecondAndCountsTheRest) {
  struct kindsCase {
    const char* name;
    std::vector<step> script;
    std::vector<std::string> want;
  };
  // With a budget of 3, eight lines give three written and a count of 5, attached to the last line
  // written. The burst of 25 lines at 100 ms has 10, 10 and 5 lines in its three seconds, so the
  // counts are 7, 7 and 2. Each kind's second runs from its own first line: in the interleaved
  // case kWrite is due at 1000 ms and the GCS kind, first seen at 5 ms, at 1005 ms. After a flush
  // a kind has its full budget again, so the line at 11 ms is written.
  const kindsCase cases[] = {
      {"within the budget every line is written and nothing counted",
       join({gcsBurst(0, 3, 10), {{1000, "", ""}, {5000, "", "flush"}}}),
       {gcs(5000, 5001), gcs(5001, 5002), gcs(5002, 5003)}},
      {"beyond the budget: counted, and one line says how many when the second is over",
       join({gcsBurst(0, 8, 10), {{1000, "", ""}}}),
       {gcs(5000, 5001), gcs(5001, 5002), gcs(5002, 5003), KindLine(gcs(5002, 5003), 5)}},
      {"a burst that lasts: the budget again each second, one count line a second, and the "
       "burst's end line when it stops",
       join({gcsBurst(0, 25, 100), {{1000, "", ""}, {2000, "", ""}, {3000, "", ""}, {4000, "", ""}}}),
       {gcs(5000, 5001), gcs(5001, 5002), gcs(5002, 5003), KindLine(gcs(5002, 5003), 7),
        gcs(5010, 5011), gcs(5011, 5012), gcs(5012, 5013), KindLine(gcs(5012, 5013), 7),
        gcs(5020, 5021), gcs(5021, 5022), gcs(5022, 5023), KindLine(gcs(5022, 5023), 2)}},
      {"after a second with nothing left out the kind starts afresh",
       join({gcsBurst(0, 4, 10), {{1000, "", ""}, {2000, "", ""}}, gcsBurst(2500, 4, 10, 6000),
             {{3500, "", ""}}}),
       {gcs(5000, 5001), gcs(5001, 5002), gcs(5002, 5003), KindLine(gcs(5002, 5003), 1),
        gcs(6000, 6001), gcs(6001, 6002), gcs(6002, 6003), KindLine(gcs(6002, 6003), 1)}},
      {"two kinds interleaved: each its own budget and count, first occurrences in order",
       join({gcsBurst(5, 6, 20), {{0, kWrite, writeErr(0)}, {10, kWrite, writeErr(1)},
                                  {20, kWrite, writeErr(2)}, {30, kWrite, writeErr(3)},
                                  {40, kWrite, writeErr(4)}, {1000, "", ""}, {1005, "", ""}}}),
       {writeErr(0), gcs(5000, 5001), writeErr(1), writeErr(2), gcs(5001, 5002), gcs(5002, 5003),
        KindLine(writeErr(2), 2), KindLine(gcs(5002, 5003), 3)}},
      {"a due count is written before the next line, whichever kind it is",
       join({gcsBurst(0, 4, 10), {{1200, kWrite, writeErr(0)}}}),
       {gcs(5000, 5001), gcs(5001, 5002), gcs(5002, 5003), KindLine(gcs(5002, 5003), 1),
        writeErr(0)}},
      {"flush writes every pending count at once, first-seen order",
       join({{{0, kWrite, writeErr(0)}}, gcsBurst(1, 5, 1),
             {{7, kWrite, writeErr(1)}, {8, kWrite, writeErr(2)}, {9, kWrite, writeErr(3)},
              {10, "", "flush"}, {11, kWrite, writeErr(4)}}}),
       {writeErr(0), gcs(5000, 5001), gcs(5001, 5002), gcs(5002, 5003), writeErr(1), writeErr(2),
        KindLine(writeErr(2), 1), KindLine(gcs(5002, 5003), 2), writeErr(4)}},
  };
  for (const kindsCase& c : cases) {
    EXPECT_EQ(run(c.script, 3), c.want) << c.name;
  }
}

// Zero means no limit, not silence.
TEST(Kinds, ABudgetOfZeroWritesEveryLine) {
  const std::vector<step> script = gcsBurst(0, 50, 1);
  EXPECT_EQ(run(script, 0).size(), 50u);
}

TEST(Kinds, CountLineKeepsTheTextAndGroupsTheThousands) {
  struct numberCase {
    std::uint64_t n;
    const char* grouped;
  };
  const numberCase cases[] = {{1, "1"},          {999, "999"},          {1000, "1,000"},
                              {1204, "1,204"},   {65536, "65,536"},     {999999, "999,999"},
                              {1000000, "1,000,000"}, {12345678901, "12,345,678,901"}};
  for (const numberCase& c : cases) EXPECT_EQ(GroupedCount(c.n), c.grouped) << c.n;
  EXPECT_EQ(KindLine("MAVLink: GCS address updated from 127.0.0.1:1 to 127.0.0.1:2", 1204),
            "MAVLink: GCS address updated from 127.0.0.1:1 to 127.0.0.1:2 \xE2\x80\xA6 and 1,204 "
            "more like it in the last second");
}

// A kind past the limit of 8 can be tracked only if another is given up, and the count of that one
// must be written then or it is lost. The 20 kinds all arrive within 20 ms, so no second runs out
// and the counts come from giving up kinds or from the final flush. Each kind has one written line
// and one count of 2, hence 40 lines.
TEST(Kinds, ManyKindsStayBoundedAndLoseNoCount) {
  RepeatsConfig cfg;
  cfg.max_tracked = 8;
  cfg.kind_budget = 1;
  Kinds k(cfg);
  const Clock::Steady t0{std::chrono::seconds(1000)};
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i) {
    const std::string kind = "kind " + std::to_string(i) + " %d";
    for (int j = 0; j < 3; ++j) {
      const std::string text = Format(kind, j);
      if (k.Offer(kind, text, t0 + milliseconds(i), out)) out.push_back(text);
      EXPECT_LE(k.Tracked(), 8u);
    }
  }
  k.Flush(out);
  ASSERT_EQ(out.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    const std::string first = "kind " + std::to_string(i) + " 0";
    EXPECT_EQ(std::count(out.begin(), out.end(), first), 1) << first;
    EXPECT_EQ(std::count(out.begin(), out.end(), KindLine(first, 2)), 1) << first;
  }
}

// The process-wide logger, both collapses at work, under a clock the test moves.
class LoggerKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    prevClock_ = SetClock(&clock_);
    // The stamp has 26 characters and a space follows it, so the message starts at 27.
    prevOut_ = SetOutput([this](std::string_view l) { out_.emplace_back(l.substr(27)); });
  }
  void TearDown() override {
    // The output goes back first, because replacing it can still write pending counts to the old
    // one, which appends to out_. The clock must be back before the fixture is destroyed, since
    // the logger was given a pointer to the member.
    SetOutput(std::move(prevOut_));
    SetClock(prevClock_);
    Verbose = false;
  }
  // What the output got for every text logged: verbatim lines, the counts of identical repeats
  // and the counts of lines like it (attributed to the kind's sample).
  struct tally {
    std::size_t verbatim = 0;
    std::uint64_t repeats = 0;
    std::uint64_t alike = 0;
  };
  // The texts must be distinct, or a line would be counted once for each copy. Each prefix
  // includes the characters after the text, so a text that ends in port 4000 does not match one
  // that ends in 40001.
  tally tallyOf(const std::vector<std::string>& texts) const {
    tally t;
    for (const std::string& l : out_) {
      for (const std::string& text : texts) {
        if (l == text) ++t.verbatim;
        const std::string rep = text + " (\xC3\x97";
        // stoull stops at the first character that is not a digit, so the words after the number
        // do no harm.
        if (l.rfind(rep, 0) == 0) t.repeats += std::stoull(l.substr(rep.size()));
        const std::string like = text + " \xE2\x80\xA6 and ";
        if (l.rfind(like, 0) == 0) {
          std::string digits;
          // These counts have grouped thousands, and stoull would read 1,204 as 1, so the commas
          // are taken out first.
          for (char c : l.substr(like.size())) {
            if (c == ' ') break;
            if (c != ',') digits += c;
          }
          t.alike += std::stoull(digits);
        }
      }
    }
    return t;
  }
  FakeClock clock_;
  const Clock* prevClock_ = nullptr;
  Output prevOut_;
  std::vector<std::string> out_;  // messages, stamp removed
};

TEST_F(LoggerKinds, IdenticalRepeatsAndLinesAlikeAreEachCountedOnce) {
  // The budget is 2 here. Line a is written and repeated twice, b uses up the budget, and the last
  // three calls are left out: 2 + 2 + 3 makes the 7 calls. The final two texts are identical, but
  // neither was written, so both go to the count of the kind.
  const RepeatsConfig prev = SetRepeatsConfig({std::chrono::seconds(1), 256, 2});
  // The first line three times, then three more of the kind, the last of them twice.
  Logf(kGcs, "127.0.0.1:1", "127.0.0.1:2");
  Logf(kGcs, "127.0.0.1:1", "127.0.0.1:2");
  Logf(kGcs, "127.0.0.1:1", "127.0.0.1:2");
  Logf(kGcs, "127.0.0.1:2", "127.0.0.1:3");
  Logf(kGcs, "127.0.0.1:3", "127.0.0.1:4");
  Logf(kGcs, "127.0.0.1:4", "127.0.0.1:5");
  Logf(kGcs, "127.0.0.1:4", "127.0.0.1:5");
  clock_.Advance(std::chrono::seconds(1));
  TickRepeats();
  const std::string a = "MAVLink: GCS address updated from 127.0.0.1:1 to 127.0.0.1:2";
  const std::string b = "MAVLink: GCS address updated from 127.0.0.1:2 to 127.0.0.1:3";
  EXPECT_EQ(out_, (std::vector<std::string>{a, b, RepeatLine(a, 2), KindLine(b, 3)}))
      << "a repeat of a written line is a repeat; a line left out is never a repeat";
  // The configuration is global; the flood test below relies on the default values being back.
  SetRepeatsConfig(prev);
}

TEST_F(LoggerKinds, ALongFloodOfOneKindStaysSmallAndKeepsEveryOccurrenceCounted) {
  // Ground stations on ever new ports, 500 changes a second for 20 s, beside a steady line.
  std::vector<std::string> texts;
  std::size_t bytesIn = 0;
  const int seconds = 20, perSecond = 500;
  // The ports repeat after 997 lines, about two seconds at this rate, so no text occurs twice
  // within one second and the flood tests kinds, not identical repeats.
  for (int i = 0; i < seconds * perSecond; ++i) {
    const std::string from = "127.0.0.1:" + std::to_string(40000 + i % 997);
    const std::string to = "127.0.0.1:" + std::to_string(40000 + (i + 1) % 997);
    Logf(kGcs, from, to);
    texts.push_back(Format(kGcs, from, to));
    // 28 is the stamp, its space and the newline, which the captured messages lack.
    bytesIn += texts.back().size() + 28;
    if (i % perSecond == 0) Logf("[relay] peer %s", "up");
    clock_.Advance(milliseconds(1000 / perSecond));
  }
  FlushRepeats();
  std::size_t bytesOut = 0;
  for (const std::string& l : out_) bytesOut += l.size() + 28;
  EXPECT_LT(bytesOut, bytesIn / 20) << out_.size() << " lines written of " << texts.size();
  EXPECT_LE(out_.size(), static_cast<std::size_t>(seconds) * (RepeatsConfig{}.kind_budget + 3));
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_[0], texts[0]) << "the first occurrence verbatim";
  EXPECT_EQ(out_[1], "[relay] peer up") << "first occurrences keep their order";
  // The 10000 texts hold just 997 different ones, and the tally needs each of them once.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  const tally t = tallyOf(texts);
  // Every line of the flood must turn up exactly once, written, as a repeat or as one like it,
  // 10000 in total.
  EXPECT_EQ(t.verbatim + t.repeats + t.alike, static_cast<std::uint64_t>(seconds * perSecond))
      << "verbatim " << t.verbatim << ", repeats " << t.repeats << ", like it " << t.alike;
  EXPECT_GT(t.alike, 0u);
}

TEST_F(LoggerKinds, KindsAreTheFormatTextOrTheLevelAndMessage) {
  const RepeatsConfig prev = SetRepeatsConfig({std::chrono::seconds(1), 256, 1});
  struct kindCase {
    const char* name;
    std::function<void(int)> log;  // the i-th line of the kind
    std::size_t written;           // lines of 4 written before the second is over
  };
  // Four lines with a budget of 1 show how many kinds they make: one written line means one kind.
  // The Slog lines that alternate between two levels make two kinds, and plain Log has no format
  // text, so its four texts make four.
  const kindCase cases[] = {
      {"Logf: one format text", [](int i) { Logf("Tunnel %d closed", i); }, 1},
      {"Vlogf with the switch on: the same budget", [](int i) {
         Verbose = true;
         Vlogf("RTSP rewrite %d", i);
       }, 1},
      {"Slog: the level and message, whatever the attributes",
       [](int i) { Slog(Level::Warn, "slow peer", {{"port", i}}); }, 1},
      {"Slog at another level is another kind",
       [](int i) { Slog(i % 2 == 0 ? Level::Warn : Level::Error, "stalled", {{"n", i}}); }, 2},
      {"Log: every distinct text a kind of its own", [](int i) { Log("line " + std::to_string(i)); }, 4},
  };
  for (const kindCase& c : cases) {
    out_.clear();
    for (int i = 0; i < 4; ++i) c.log(i);
    EXPECT_EQ(out_.size(), c.written) << c.name;
    // The first tick writes the counts, and the second ends a second with nothing left out, so no
    // count from this case reaches the next.
    clock_.Advance(std::chrono::seconds(1));
    TickRepeats();
    clock_.Advance(std::chrono::seconds(1));
    TickRepeats();
  }
  SetRepeatsConfig(prev);
}

TEST_F(LoggerKinds, WithTheSwitchOffVlogfStillFormatsNothing) {
  Verbose = false;
  for (int i = 0; i < 100; ++i) Vlogf("RTSP rewrite %d", i);
  // The flush shows that the silent calls were not counted either.
  FlushRepeats();
  EXPECT_TRUE(out_.empty());
}

TEST_F(LoggerKinds, CollapsingOffWritesEveryLineOfAKind) {
  const bool was = CollapseRepeats(false);
  for (int i = 0; i < 40; ++i) Logf("Tunnel %d closed", i);
  CollapseRepeats(was);
  EXPECT_EQ(out_.size(), 40u);
}

// The fixture leaves collapsing on, so it is the sink that lets each line through.
TEST_F(LoggerKinds, CaptureSinkSeesEveryLineOfAKind) {
  CaptureSink sink;
  for (int i = 0; i < 40; ++i) Logf("Tunnel %d closed", i);
  EXPECT_EQ(sink.Messages().size(), 40u);
}

}  // namespace
}  // namespace quibo::clilog::kinds_testing
