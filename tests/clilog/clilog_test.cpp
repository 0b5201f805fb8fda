#include "clilog/clilog.h"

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
  EXPECT_EQ(s.substr(19), ".123456");
  EXPECT_EQ(s[4], '/');
  EXPECT_EQ(s[10], ' ');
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
  SetOutput(std::move(prev));
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_NE(outer[0].find("to outer"), std::string::npos);
}

struct countingText {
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
  Verbose = false;
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0], "[MAVLink] expensive 5");
}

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
