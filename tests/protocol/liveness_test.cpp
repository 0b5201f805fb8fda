#include "protocol/liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace quibo::protocol::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SessionPeriods fieldPeriods() {
  SessionPeriods p;  // the program's own
  return p;
}

// A liveness watch on a clock the test moves in 10 ms steps, its timers played by the test on
// that clock (their own never fire here: no event loop runs). The server's part is played by
// the test too: it answers every keepalive and registration at once, except while `down` (the
// link or the server: nothing is answered); one that `forgot` the session answers no keepalive
// until a registration has come.
struct Rig {
  explicit Rig(SessionPeriods p = fieldPeriods(), bool awaitingAnswer = false)
      : periods(p),
        live(clock, periods,
             LivenessHooks{
                 .keepalive = [this] { onKeepalive(); },
                 .reregister = [this] { onReregister(); },
                 .gone = [this](const char* why) { gone.push_back({why, at()}); },
             }) {
    live.Start(clock.Now(), awaitingAnswer);
    follow();
  }

  milliseconds at() const {
    return std::chrono::duration_cast<milliseconds>(clock.Now() - start);
  }
  void onKeepalive() {
    ++keepalives;
    if (!down && !forgot) answer = true;
  }
  void onReregister() {
    reregistrations.push_back(at());
    if (!down) registrationAnswer = true;
  }
  // Notes the series timer's and the refusal timer's (re)starts, as the watch left them.
  void follow() {
    if (live.SeriesStarts() != seriesStarts) {
      seriesStarts = live.SeriesStarts();
      seriesDue = at() + live.SeriesWait();
    }
    if (!live.SeriesWaiting()) seriesDue.reset();
    if (live.RefusalArmed() && !refusalDue) refusalDue = at() + periods.refused;
    if (!live.RefusalArmed()) refusalDue.reset();
  }
  void refused() {
    live.Refused();
    follow();
  }
  void heard() {
    live.Heard();
    follow();
  }
  // Moves on by total, delivering the answers due at each step and firing the timers.
  void pass(milliseconds total) {
    for (milliseconds t{0}; t < total; t += milliseconds(10)) {
      clock.Advance(milliseconds(10));
      const milliseconds now = at();
      if (answer) {
        answer = false;
        live.ControlMessage();  // KEEPALIVE_ACK
      }
      if (registrationAnswer) {
        registrationAnswer = false;
        forgot = false;
        live.ControlMessage();
        answers.push_back(live.Answered());
      }
      if (tunnelData) live.Heard();
      follow();
      if (refusalDue && now >= *refusalDue) {
        refusalDue.reset();
        live.RefusalTick();
      }
      if (now.count() % periods.keepalive.count() == 0) live.KeepaliveTick();
      if (now.count() % periods.quiet_probe.count() == 0) live.ProbeTick();
      follow();
      if (seriesDue && now >= *seriesDue) {
        seriesDue.reset();
        live.SeriesTick();
      }
      follow();
    }
  }

  int seriesStarts = 0;
  std::optional<milliseconds> seriesDue;
  std::optional<milliseconds> refusalDue;
  FakeClock clock;
  Clock::Steady start = clock.Now();
  SessionPeriods periods;
  bool down = false;
  bool forgot = false;
  bool tunnelData = false;
  bool answer = false;
  bool registrationAnswer = false;
  int keepalives = 0;
  std::vector<milliseconds> reregistrations;
  std::vector<Liveness::Answer> answers;
  struct Verdict {
    std::string why;
    milliseconds at;
  };
  std::vector<Verdict> gone;
  Liveness live;
};

std::string timesText(const std::vector<milliseconds>& v) {
  std::string s;
  for (auto t : v) s += std::to_string(t.count()) + " ";
  return s;
}

TEST(Liveness, AnIdleSessionWithAnAnsweringServerIsProbedEverySecondAndNeverRegistersAgain) {
  Rig r;
  r.pass(seconds(120));
  EXPECT_TRUE(r.reregistrations.empty()) << timesText(r.reregistrations);
  EXPECT_TRUE(r.gone.empty());
  // A keepalive every second or two instead of one in five: the silence is never left to grow.
  EXPECT_GE(r.keepalives, 80);
  EXPECT_LE(r.keepalives, 125);
}

TEST(Liveness, ABusySessionIsNotProbed) {
  Rig r;
  r.tunnelData = true;
  r.pass(seconds(60));
  EXPECT_EQ(r.keepalives, 12) << "only the regular keepalives, every 5 s";
  EXPECT_TRUE(r.reregistrations.empty());
  EXPECT_TRUE(r.gone.empty());
}

// A link that carries nothing for a while, both ways, then everything again: no verdict, and
// the registration is written again only once probes went unanswered for 3 s more than the 1 s
// of quiet. An idle session's quiet may have begun up to a second before the drop-out did.
struct DropOutCase {
  const char* name;
  bool tunnelData;
  milliseconds length;
  std::size_t fewestRegistrations;
  std::size_t mostRegistrations;
};

class LivenessDropOut : public ::testing::TestWithParam<DropOutCase> {};

TEST_P(LivenessDropOut, IsRiddenOut) {
  const DropOutCase& c = GetParam();
  Rig r;
  r.tunnelData = c.tunnelData;
  r.pass(seconds(7));
  ASSERT_TRUE(r.reregistrations.empty());
  r.down = true;
  r.tunnelData = false;
  r.pass(c.length);
  r.down = false;
  r.tunnelData = c.tunnelData;
  r.pass(seconds(60));
  EXPECT_TRUE(r.gone.empty()) << r.gone.at(0).why << " at " << r.gone.at(0).at.count() << " ms";
  EXPECT_GE(r.reregistrations.size(), c.fewestRegistrations) << timesText(r.reregistrations);
  EXPECT_LE(r.reregistrations.size(), c.mostRegistrations) << timesText(r.reregistrations);
  // One that went out as the link came back may be answered: as a repeat after a silence.
  for (auto a : r.answers) EXPECT_EQ(a, Liveness::Answer::Probe);
  EXPECT_FALSE(r.live.Probing());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LivenessDropOut,
    ::testing::Values(DropOutCase{"HalfASecondIdle", false, milliseconds(500), 0, 0},
                      DropOutCase{"ThreeSecondsWithTraffic", true, seconds(3), 0, 0},
                      DropOutCase{"ThreeSecondsIdle", false, seconds(3), 0, 1},
                      // Written again at 4, 5 and 7 s of quiet, all lost.
                      DropOutCase{"EightSecondsWithTraffic", true, seconds(8), 3, 3},
                      // Longer than the client's watchdog, shorter than the silence limit:
                      // at 4, 5, 7, 9, ... 19 s of quiet (and 21 s for an idle one).
                      DropOutCase{"TwentySecondsIdle", false, seconds(20), 9, 10}),
    [](const ::testing::TestParamInfo<DropOutCase>& info) { return std::string(info.param.name); });

TEST(Liveness, AServerThatRestartedAtOnceGetsTheRegistrationAgainWithinSeconds) {
  Rig r;
  r.pass(seconds(2));
  r.forgot = true;  // keepalives go unanswered from now on, registrations do not
  const milliseconds quietFrom = r.at();
  r.pass(seconds(10));
  ASSERT_EQ(r.reregistrations.size(), 1u) << timesText(r.reregistrations);
  // Quiet from the last answer (at most one probe period before quietFrom) on: 1 s before the
  // probes start, then 3 s of probes.
  const milliseconds first = r.reregistrations[0] - quietFrom;
  EXPECT_GE(first, seconds(3)) << timesText(r.reregistrations);
  EXPECT_LE(first, seconds(4) + milliseconds(20)) << timesText(r.reregistrations);
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0], Liveness::Answer::Probe);
  EXPECT_FALSE(r.live.ProbeOutstanding());
  EXPECT_FALSE(r.live.Probing()) << "the restarted server answers keepalives again";
  EXPECT_TRUE(r.gone.empty());
}

TEST(Liveness, WhileTheServerStaysAwayTheRegistrationFollowsTheBackoffOfAtMostTwoSeconds) {
  Rig r;
  r.pass(seconds(2));
  r.down = true;
  r.pass(seconds(24));
  ASSERT_GE(r.reregistrations.size(), 6u) << timesText(r.reregistrations);
  std::vector<milliseconds> gaps;
  for (std::size_t i = 1; i < r.reregistrations.size(); ++i) {
    gaps.push_back(r.reregistrations[i] - r.reregistrations[i - 1]);
  }
  const std::vector<milliseconds> want{seconds(1), seconds(2), seconds(2), seconds(2), seconds(2)};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(gaps.at(i), want[i]) << "gap " << i << ": " << timesText(r.reregistrations);
  }
  EXPECT_TRUE(r.live.ProbeOutstanding());

  // Back, having forgotten the session: the next registration is answered, as a probe's.
  r.down = false;
  r.forgot = true;
  const std::size_t written = r.reregistrations.size();
  r.pass(seconds(10));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0], Liveness::Answer::Probe);
  EXPECT_EQ(r.reregistrations.size(), written + 1);
  EXPECT_TRUE(r.gone.empty());
}

TEST(Liveness, AServerThatNeverAnswersAgainEndsTheGenerationAtTheSilenceLimit) {
  Rig r;
  r.down = true;
  r.pass(seconds(60));
  ASSERT_EQ(r.gone.size(), 1u);
  EXPECT_EQ(r.gone[0].why, "server timeout");
  // The first keepalive tick more than 30 s after the last control message: 35 s.
  EXPECT_EQ(r.gone[0].at, seconds(35));
  EXPECT_FALSE(r.reregistrations.empty());
  const std::size_t written = r.reregistrations.size();
  const int keepalives = r.keepalives;
  r.pass(seconds(10));
  EXPECT_EQ(r.reregistrations.size(), written) << "wrote on after the verdict";
  EXPECT_EQ(r.keepalives, keepalives);
}

TEST(Liveness, TunnelDataAloneDoesNotHoldOffTheSilenceLimit) {
  Rig r;
  r.down = true;
  r.tunnelData = true;  // heard all along, but no control message answers anything
  r.pass(seconds(40));
  ASSERT_EQ(r.gone.size(), 1u);
  EXPECT_EQ(r.gone[0].why, "server timeout");
  EXPECT_TRUE(r.reregistrations.empty()) << "a server that speaks is not probed";
}

// The generation's own registration, unanswered: repeated after 1 s, then every 2 s, whatever
// else the server says; its answer says whether a repeat was needed.
struct UnansweredCase {
  const char* name;
  milliseconds answeredAfter;
  std::size_t repeats;
  Liveness::Answer answer;
};

class LivenessUnanswered : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(LivenessUnanswered, IsRepeatedUntilAnswered) {
  const UnansweredCase& c = GetParam();
  Rig r(fieldPeriods(), true);
  r.down = true;
  r.tunnelData = true;  // the server speaks, but has not answered the registration
  r.pass(c.answeredAfter);
  r.live.ControlMessage();
  r.answers.push_back(r.live.Answered());
  r.follow();
  r.pass(seconds(20));
  EXPECT_EQ(r.reregistrations.size(), c.repeats) << timesText(r.reregistrations);
  EXPECT_EQ(r.answers.at(0), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LivenessUnanswered,
    ::testing::Values(UnansweredCase{"AnsweredAtOnce", milliseconds(300), 0, Liveness::Answer::First},
                      UnansweredCase{"AfterOneRepeat", milliseconds(1500), 1, Liveness::Answer::Repeat},
                      // Repeats at 1, 3, 5, 7, 9 and 11 s.
                      UnansweredCase{"AfterSixRepeats", milliseconds(11500), 6,
                                     Liveness::Answer::Repeat}),
    [](const ::testing::TestParamInfo<UnansweredCase>& info) { return std::string(info.param.name); });

TEST(Liveness, ARefusalThatNoDatagramFollowsEndsTheGenerationAfterItsGrace) {
  Rig r;
  r.pass(seconds(1));
  r.refused();
  r.pass(milliseconds(1000));
  r.heard();  // the server was back in time: the refusal is forgotten
  r.pass(seconds(5));
  EXPECT_TRUE(r.gone.empty());

  r.down = true;
  const milliseconds refusedAt = r.at();
  r.refused();
  r.pass(seconds(3));
  ASSERT_EQ(r.gone.size(), 1u);
  EXPECT_EQ(r.gone[0].why, "connection refused");
  EXPECT_EQ(r.gone[0].at - refusedAt, seconds(2));
}

// Windows never reports a refusal: a server that went down and came back on its port is found
// by the probes and the registration written again, the same as one that restarted at once.
TEST(Liveness, WithoutRefusalsARestartedServerIsFoundByTheRepeatedRegistration) {
  SessionPeriods p = fieldPeriods();
  p.refused = milliseconds(0);
  Rig r(p);
  r.pass(seconds(2));
  r.down = true;
  r.refused();  // ignored
  r.pass(seconds(6));
  r.down = false;
  r.forgot = true;
  r.pass(seconds(6));
  EXPECT_TRUE(r.gone.empty());
  ASSERT_FALSE(r.answers.empty()) << timesText(r.reregistrations);
  EXPECT_EQ(r.answers[0], Liveness::Answer::Probe);
}

}  // namespace
}  // namespace quibo::protocol::testing
