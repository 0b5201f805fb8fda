#include "protocol/server_evidence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"

namespace quibo::protocol::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// A quiet watch on a clock the test moves, stepped by hand: its own timer never fires here.
struct QuietWatchRig {
  explicit QuietWatchRig(milliseconds grace = milliseconds(1500))
      : watch(clock, QuietPeriods{milliseconds(1000), hours(1), grace}, [this] { return traffic; },
              [this] { ++probes; }, [this] { ++silent; }) {}

  // The server has answered a keepalive after rtt.
  void answeredKeepalive(milliseconds rtt = milliseconds(5)) {
    watch.KeepaliveSent();
    clock.Advance(rtt);
    watch.KeepaliveAnswered();
  }
  // Moves the clock by step and lets the watch check, until `total` has passed; with
  // serverSpeaks, a datagram from the server arrives before each check.
  void passInSteps(milliseconds total, milliseconds step = milliseconds(250),
                   bool serverSpeaks = false) {
    for (milliseconds t{0}; t < total; t += step) {
      clock.Advance(step);
      if (serverSpeaks) watch.Heard();
      watch.Check();
    }
  }

  FakeClock clock;
  std::uint64_t traffic = 0;
  int probes = 0;
  int silent = 0;
  QuietWatch watch;
};

TEST(QuietWatch, ATrafficSessionWhoseServerFellQuietIsProbedAndGivenUpAfterTheGrace) {
  QuietWatchRig r;
  r.answeredKeepalive();
  r.traffic += 400;  // the server's last word came with tunnel data
  r.watch.Check();

  r.clock.Advance(milliseconds(999));
  r.watch.Check();
  EXPECT_EQ(r.probes, 0) << "probed before the server had been quiet for a second";
  r.clock.Advance(milliseconds(1));
  r.watch.Check();
  ASSERT_EQ(r.probes, 1);
  EXPECT_TRUE(r.watch.Probing());

  r.passInSteps(milliseconds(1250));
  EXPECT_EQ(r.silent, 0) << "gave up within the grace";
  EXPECT_EQ(r.probes, 6);  // one a check while it waits
  r.passInSteps(milliseconds(250));
  EXPECT_EQ(r.silent, 1);
  r.passInSteps(milliseconds(5000));
  EXPECT_EQ(r.silent, 1) << "the verdict is given once";
  EXPECT_EQ(r.probes, 6) << "probes went on after the verdict";
}

// Quiet servers the watch must leave to the silence limit.
struct LeftAloneCase {
  const char* name;
  bool keepaliveAnswered;
  bool traffic;
  milliseconds heardAfterTraffic;  // the server's last word came this long after the traffic
};

class QuietWatchLeavesAlone : public ::testing::TestWithParam<LeftAloneCase> {};

TEST_P(QuietWatchLeavesAlone, NoProbeAndNoVerdict) {
  const LeftAloneCase& c = GetParam();
  QuietWatchRig r;
  if (c.keepaliveAnswered) r.answeredKeepalive();
  if (c.traffic) r.traffic += 100;
  r.watch.Check();
  r.passInSteps(c.heardAfterTraffic, milliseconds(250), true);
  r.watch.Heard();
  r.watch.Check();
  r.passInSteps(milliseconds(10000));
  EXPECT_EQ(r.probes, 0);
  EXPECT_EQ(r.silent, 0);
  EXPECT_FALSE(r.watch.Probing());

  // The same watch does probe once the session carries data again: it was checking all along.
  if (c.keepaliveAnswered) {
    r.traffic += 100;
    r.passInSteps(milliseconds(1250));
    EXPECT_GE(r.probes, 1) << "the watch never checked";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuietWatchLeavesAlone,
    ::testing::Values(
        // A server that has never answered a keepalive may not answer probes either.
        LeftAloneCase{"NoKeepaliveEverAnswered", false, true, milliseconds(0)},
        // An idle session: nothing to lose, and the next keepalive tick finds out.
        LeftAloneCase{"NoTunnelData", true, false, milliseconds(0)},
        // Data that ended while the server still spoke, long before it fell quiet.
        LeftAloneCase{"TrafficEndedBeforeTheServerFellQuiet", true, true, milliseconds(3000)}),
    [](const ::testing::TestParamInfo<LeftAloneCase>& info) { return std::string(info.param.name); });

TEST(QuietWatch, AnyDatagramWhileProbingEndsTheProbesAndALaterQuietStartsAgain) {
  QuietWatchRig r;
  r.answeredKeepalive();
  r.traffic += 100;
  r.watch.Check();
  r.passInSteps(milliseconds(1250));
  ASSERT_TRUE(r.watch.Probing());
  const int probes = r.probes;

  r.watch.Heard();  // late, but there: the server knows the session
  r.traffic += 100;
  r.watch.Check();
  EXPECT_FALSE(r.watch.Probing());
  r.passInSteps(milliseconds(750));
  EXPECT_EQ(r.probes, probes);
  EXPECT_EQ(r.silent, 0);

  r.passInSteps(milliseconds(3000));
  EXPECT_GT(r.probes, probes);
  EXPECT_EQ(r.silent, 1);
}

// The grace grows with the round trips of the answered keepalives, so a slow link is not taken
// for a restarted server; an answer that may belong to any of several keepalives says nothing.
struct GraceCase {
  const char* name;
  milliseconds roundTrip;
  int keepalivesInFlight;
  milliseconds grace;
};

class QuietWatchGrace : public ::testing::TestWithParam<GraceCase> {};

TEST_P(QuietWatchGrace, TheVerdictWaitsForTheGrace) {
  const GraceCase& c = GetParam();
  QuietWatchRig r;
  for (int i = 1; i < c.keepalivesInFlight; ++i) r.watch.KeepaliveSent();
  r.answeredKeepalive(c.roundTrip);
  EXPECT_EQ(r.watch.Grace(), c.grace);

  r.traffic += 100;
  r.watch.Check();
  r.passInSteps(milliseconds(1000), milliseconds(50));
  ASSERT_TRUE(r.watch.Probing());
  r.passInSteps(c.grace - milliseconds(50), milliseconds(50));
  EXPECT_EQ(r.silent, 0) << "gave up before the grace of " << c.grace.count() << " ms";
  r.passInSteps(milliseconds(50), milliseconds(50));
  EXPECT_EQ(r.silent, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuietWatchGrace,
    ::testing::Values(GraceCase{"FastLink", milliseconds(20), 1, milliseconds(1500)},
                      GraceCase{"SlowLink", milliseconds(800), 1, milliseconds(2400)},
                      GraceCase{"AmbiguousAnswer", milliseconds(800), 2, milliseconds(1500)}),
    [](const ::testing::TestParamInfo<GraceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quibo::protocol::testing
