/*
 * Checks the process-wide logger from call to output: the stamp, whole lines from many threads,
 * swapping outputs, the verbose switch and a counter that thins out frequent events. Several tests
 * read through a CaptureSink, whose Lines keep the stamp and whose Messages leave it out. Output
 * and Verbose are global, so a test that changes one puts it back before it ends.
 */
#include "clilog/clilog.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace quibo::clilog {
namespace {

TEST(Log, LineCarriesMicrosecondStampAndMessage) {
  CaptureSink sink;
  Logf("[relay] Registered with %s (session %08x)", "127.0.0.1:9000", 0xabcU);
  Log("ends with newline\n");
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_EQ(sink.Messages()[0], "[relay] Registered with 127.0.0.1:9000 (session 00000abc)");
  EXPECT_EQ(sink.Messages()[1], "ends with newline");
}

TEST(Log, StampIsLocalTimeWithMicroseconds) {
  // 2023-11-14 22:13:20.123456 UTC; the date part depends on the zone, the fraction does not.
  std::string s = Stamp(1'700'000'000'123'456'789);
  ASSERT_EQ(s.size(), 26u);
  // Date and time fill the first 19 characters. The last three nanosecond digits, 789, are cut off
  // and not rounded, or the fraction would read .123457.
  EXPECT_EQ(s.substr(19), ".123456");
  EXPECT_EQ(s[4], '/');
  EXPECT_EQ(s[10], ' ');
}

// Each thread keeps the text of the last second it stamped: stamps in any order, across second,
// minute and day boundaries, still read as Qt reads the same instant in local time.
TEST(Log, StampsInAnyOrderReadAsTheirOwnInstant) {
  const std::int64_t base = 1'700'000'000'000'000'000;  // 2023-11-14 22:13:20 UTC
  const std::int64_t walls[] = {
      base + 123'456'000,          base + 999'999'000,  // the same second twice
      base + 1'000'000'000,                              // the next one
      base + 40'000'000'000,                             // the next minute
      base - 1'000,                                      // back, the second before
      base + 86'400'000'000'000 + 5'000,                 // a day later
      base + 123'000,                                    // back to the first second
  };
  for (std::int64_t w : walls) {
    // Whole milliseconds are enough for Qt, since its text stops at seconds. The fraction is
    // worked out apart: base - 1'000 falls in the second before and gives 999999.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(w / 1'000'000, Qt::LocalTime);
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>((w / 1000) % 1'000'000));
    EXPECT_EQ(Stamp(w), t.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")).toStdString() + "." + frac)
        << w;
  }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  CaptureSink sink;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("thread %d line %d %s", t, i, std::string(40, 'x'));
    });
  }
  // The messages are complete only once the threads have ended. Each text holds its own t and i,
  // so 8 * 200 calls give 1600 distinct texts, and a doubled line would make the set smaller.
  for (auto& th : threads) th.join();
  auto msgs = sink.Messages();
  ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> seen(msgs.begin(), msgs.end());
  EXPECT_EQ(seen.size(), msgs.size());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(seen.count(Format("thread %d line %d %s", t, kLines - 1, std::string(40, 'x'))));
  }
}

TEST(Log, CaptureSinkRestoresThePreviousOutput) {
  std::vector<std::string> outer;
  Output prev = SetOutput([&](std::string_view l) { outer.emplace_back(l); });
  {
    CaptureSink inner;
    Log("to inner");
    EXPECT_EQ(inner.Messages().size(), 1u);
  }
  Log("to outer");
  // Put back before the checks, because ASSERT can leave the test early and the lambda refers to
  // the local vector.
  SetOutput(std::move(prev));
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_NE(outer[0].find("to outer"), std::string::npos);
}

struct countingText {
  // A pointer lets the const conversion count, and copies of the argument share the one counter.
  int* conversions;
  operator std::string() const {  // NOLINT
    ++*conversions;
    return "expensive";
  }
};

TEST(Vlogf, SilentAndLazyWhenOffPrintsWhenOn) {
  CaptureSink sink;
  int conversions = 0;
  ASSERT_FALSE(Verbose.load());
  Vlogf("[MAVLink] %s %d", countingText{&conversions}, 5);
  EXPECT_TRUE(sink.Lines().empty());
  EXPECT_EQ(conversions, 0) << "nothing may be formatted while verbose is off";

  Verbose = true;
  Vlogf("[MAVLink] %s %d", countingText{&conversions}, 5);
  // Switched off before the assertions, which may leave the test early, so later tests start
  // silent.
  Verbose = false;
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0], "[MAVLink] expensive 5");
}

// Tick is true on the first call and then on multiples of 100, so call 101 is silent, yet Count
// includes it.
TEST(RateLimitedCounter, FirstAndEveryHundredth) {
  RateLimitedCounter c;
  std::vector<std::uint64_t> logged;
  for (std::uint64_t i = 1; i <= 301; ++i) {
    if (c.Tick()) logged.push_back(i);
  }
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 100, 200, 300}));
  EXPECT_EQ(c.Count(), 301u);
}

}  // namespace
}  // namespace quibo::clilog
