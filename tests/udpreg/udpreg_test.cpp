/*
 * Runs Retry over a real UDP socket and checks the sequence it produces: one immediate write, fast
 * retries, an exhaustion line if nothing was observed, then keep-alives. The RetryTest fixture
 * gives three records to compare: the datagrams the fake server received, the count of successful
 * writes and the captured log lines. Tests start a short schedule, wait for a condition, then
 * often let extra time pass to show that nothing more happens. Cancelling the scope, setting the
 * observed flag or closing the socket are the ways the tests steer a running task.
 */
#include "udpreg/udpreg.h"

#include <QTest>
#include <QUdpSocket>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clilog/clilog.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"

namespace quibo::udpreg {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeRelayServer;
using testsupport::WaitUntil;

constexpr milliseconds kFast{20};
constexpr int kRetries = 3;
constexpr milliseconds kKeepalive{100};
// An hour puts the keep-alive far beyond any test's run time, so every write that is counted
// belongs to the fast phase.
constexpr milliseconds kNever = std::chrono::hours(1);
// Long enough for many fast ticks and two keep-alive ticks of the short schedule.
constexpr int kSettleMs = 300;
constexpr int kWaitMs = 10000;

const char* const kName = "RTP proxy reg port 5600";

// A control socket connected to the fake server, with every successful write counted on the
// spot (bytesWritten is emitted inside write) and every log line tagged with the write count at
// the moment it was logged.
class RetryTest : public ::testing::Test {
 protected:
  RetryTest() {
    control_ = std::make_unique<QUdpSocket>();
    control_->connectToHost(server_.Address(), server_.Port());
    QObject::connect(control_.get(), &QUdpSocket::bytesWritten, [this](qint64) {
      ++written_;
      // The hook runs after the increment, so it sees 1 for the first write, and it still runs
      // inside the write call itself.
      if (on_write_) on_write_(written_);
    });
    // The tap replaces the current output, so it has to pass each line on. log_ is a member and
    // already exists when this body runs, and tests read the same lines from it.
    prev_output_ = clilog::SetOutput([this](std::string_view line) {
      written_at_log_.push_back(written_);
      prev_output_(line);
    });
    registration_ = testsupport::BuildFakeEnvelope(49, 0x0A0B0C0D, 0, Bytes(33, 0x5A));
  }

  // The order matters: cancel first, then run the event loop while the socket and server still
  // exist, and put the old output back last. The tap captures this, so it must not stay installed
  // once the fixture is gone.
  ~RetryTest() override {
    scope_->Cancel();
    QTest::qWait(10);  // lets finished tasks be deleted
    // A copy: the tap forwards to prev_output_ while SetOutput hands it the last counts.
    clilog::SetOutput(prev_output_);
  }

  Result<void> Start(Schedule s, QUdpSocket* control) {
    return Retry(scope_, control, registration_, observed_, kName, s);
  }
  Result<void> Start(Schedule s) { return Start(s, control_.get()); }

  // Matches any part of a line, so callers can pass a fragment without the name or the numbers
  // around it.
  bool WaitForLine(const std::string& needle) {
    return WaitUntil([&] {
      for (const auto& m : log_.Messages()) {
        if (m.find(needle) != std::string::npos) return true;
      }
      return false;
    }, kWaitMs);
  }

  // Every datagram the server got is the registration, unchanged, from the control socket.
  void ExpectOnlyRegistrations() {
    // With no datagrams this loop checks nothing, so callers first wait for a count. It also needs
    // control_ to be alive, because it reads the local port.
    for (const auto& d : server_.Datagrams()) {
      EXPECT_EQ(d.bytes, registration_);
      EXPECT_EQ(d.sender_port, control_->localPort());
    }
  }

  std::string ExhaustedLine(int attempts, const char* period) {
    return std::string(kName) + ": UDP reg fast-retry exhausted " + std::to_string(attempts) +
           " attempts without inbound; continuing with " + period + " keepalive";
  }

  FakeRelayServer server_;
  std::unique_ptr<QUdpSocket> control_;
  ScopePtr scope_ = Scope::NewRoot();
  // Shared with the running task, so a test can set it after Start and the next tick sees the
  // change.
  std::shared_ptr<std::atomic<bool>> observed_ = std::make_shared<std::atomic<bool>>(false);
  Bytes registration_;
  clilog::CaptureSink log_;
  clilog::Output prev_output_;
  int written_ = 0;
  std::function<void(int)> on_write_;
  // Gets one entry for each log line, holding the value of written_ when that line came through.
  std::vector<int> written_at_log_;
};

TEST_F(RetryTest, UnansweredRegistrationRunsFastRetriesThenKeepalives) {
  ASSERT_TRUE(Start({kFast, kRetries, kKeepalive}).has_value());
  // Seven datagrams: the first write, three fast retries and three keep-alives.
  ASSERT_TRUE(server_.WaitForCount(1 + kRetries + 3, kWaitMs));
  ExpectOnlyRegistrations();

  // The exhaustion line comes right after the last fast write and before any keep-alive.
  ASSERT_EQ(log_.Messages(), std::vector<std::string>{ExhaustedLine(kRetries, "100ms")});
  // The one entry must be 4, the first write plus three retries. If the line were held back until
  // after a keep-alive, it would be 5.
  EXPECT_EQ(written_at_log_, std::vector<int>{1 + kRetries});
}

TEST_F(RetryTest, FastPhaseStopsAfterItsConfiguredAttempts) {
  ASSERT_TRUE(Start({kFast, kRetries, kNever}).has_value());
  ASSERT_TRUE(WaitForLine("fast-retry exhausted"));
  // 300 ms is room for 15 more fast ticks of 20 ms, so a retry beyond the third would show up in
  // the count.
  QTest::qWait(kSettleMs);
  EXPECT_EQ(written_, 1 + kRetries);
  ASSERT_TRUE(server_.WaitForCount(1 + kRetries, kWaitMs));
  EXPECT_EQ(server_.Count(), std::size_t{1 + kRetries});
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{ExhaustedLine(kRetries, "1h0m0s")});
}

TEST_F(RetryTest, FirstWriteHappensBeforeRetryReturns) {
  // Uses the default schedule, whose first retry is a second away. The count is read before any
  // event loop runs, so the write must have happened inside Retry itself.
  ASSERT_TRUE(Retry(scope_, control_.get(), registration_, observed_, kName).has_value());
  EXPECT_EQ(written_, 1);
  scope_->Cancel();
  ASSERT_TRUE(server_.WaitForCount(1, kWaitMs));
  ExpectOnlyRegistrations();
}

// Pins the defaults together with their printed form. 30 retries at 1s each mean about half a
// minute of fast writes before the pace drops to one every 15s.
TEST(RetryDefaults, PeriodsPrintInShortForm) {
  EXPECT_EQ(clilog::DurationText(DefaultInterval), "1s");
  EXPECT_EQ(clilog::DurationText(DefaultKeepaliveInterval), "15s");
  EXPECT_EQ(DefaultMaxRetries, 30);
  EXPECT_EQ(clilog::Format("%s: UDP reg fast-retry exhausted %d attempts without inbound; "
                           "continuing with %s keepalive",
                           "MAVLink proxy reg tunnel 1", DefaultMaxRetries,
                           clilog::DurationText(DefaultKeepaliveInterval)),
            "MAVLink proxy reg tunnel 1: UDP reg fast-retry exhausted 30 attempts without "
            "inbound; continuing with 15s keepalive");
}

// The flag is set inside the n-th write (0: before Retry). The fast phase ends at the next tick
// without writing; keep-alives follow either way.
struct ObservedCase {
  const char* name;
  int set_at_write;
  int fast_writes;  // writes before the keep-alive phase, the first one included
};

class RetryObservedTest : public RetryTest, public ::testing::WithParamInterface<ObservedCase> {};

TEST_P(RetryObservedTest, NoMoreFastWritesOnceObserved) {
  const auto& c = GetParam();
  // The hook counts from 1, so a case with 0 never matches there and has to set the flag here.
  if (c.set_at_write == 0) *observed_ = true;
  on_write_ = [&](int n) {
    if (n == c.set_at_write) *observed_ = true;
  };
  ASSERT_TRUE(Start({kFast, kRetries, kNever}).has_value());
  ASSERT_TRUE(WaitUntil([&] { return written_ >= c.fast_writes; }, kWaitMs));
  // Reaching the expected count is not enough, since a further fast write could still follow. The
  // extra time makes the equality below mean that they stopped.
  QTest::qWait(kSettleMs);
  EXPECT_EQ(written_, c.fast_writes);
  EXPECT_TRUE(log_.Messages().empty());  // no exhaustion line once the flag is set
}

TEST_P(RetryObservedTest, KeepalivesFollowOnceObserved) {
  const auto& c = GetParam();
  if (c.set_at_write == 0) *observed_ = true;
  on_write_ = [&](int n) {
    if (n == c.set_at_write) *observed_ = true;
  };
  ASSERT_TRUE(Start({kFast, kRetries, kKeepalive}).has_value());
  // Two datagrams beyond the fast phase must be keep-alives. For before_retry that is 1 + 2 = 3,
  // for during_last_fast_write 4 + 2 = 6.
  ASSERT_TRUE(server_.WaitForCount(c.fast_writes + 2, kWaitMs));
  ExpectOnlyRegistrations();
  EXPECT_TRUE(log_.Messages().empty());
}

// The first write goes out even if the flag is already set, hence 0 gives 1. Setting it in write
// 2, the first retry, suppresses the other two. In write 4 no retry is left to save, but the flag
// must still be read after that write, or the exhaustion line would appear.
INSTANTIATE_TEST_SUITE_P(, RetryObservedTest,
                         ::testing::Values(ObservedCase{"before_retry", 0, 1},
                                           ObservedCase{"after_first_fast_write", 2, 2},
                                           ObservedCase{"during_last_fast_write", 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancelled scope does not turn Retry into an error: the first write is made and success
// returned, but no tick follows.
TEST_F(RetryTest, AlreadyCancelledScopeGetsExactlyOneWrite) {
  scope_->Cancel();
  ASSERT_TRUE(Start({kFast, kRetries, kKeepalive}).has_value());
  QTest::qWait(kSettleMs);
  EXPECT_EQ(written_, 1);
  ASSERT_TRUE(server_.WaitForCount(1, kWaitMs));
  EXPECT_EQ(server_.Count(), 1u);
  EXPECT_TRUE(log_.Messages().empty());
}

struct CancelCase {
  const char* name;
  int cancel_after_writes;
  bool from_other_thread;
};

class RetryCancelTest : public RetryTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(RetryCancelTest, NoWritesAfterCancel) {
  const auto& c = GetParam();
  ASSERT_TRUE(Start({kFast, kRetries, kKeepalive}).has_value());
  ASSERT_TRUE(WaitUntil([&] { return written_ >= c.cancel_after_writes; }, kWaitMs));
  if (c.from_other_thread) {
    std::thread t([this] { scope_->Cancel(); });
    // Joining makes sure Cancel has returned before the write count is sampled below.
    t.join();
  } else {
    scope_->Cancel();
  }
  const int at_cancel = written_;
  QTest::qWait(kSettleMs);
  EXPECT_EQ(written_, at_cancel);
  // A write is counted before its datagram is received, so the server gets time to catch up before
  // the exact comparison.
  ASSERT_TRUE(server_.WaitForCount(at_cancel, kWaitMs));
  EXPECT_EQ(server_.Count(), static_cast<std::size_t>(at_cancel));
}

INSTANTIATE_TEST_SUITE_P(, RetryCancelTest,
                         ::testing::Values(CancelCase{"fast_phase", 2, false},
                                           CancelCase{"keepalive_phase", 1 + kRetries + 1, false},
                                           CancelCase{"from_other_thread", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The failure is both returned and logged, once. Reconnecting the same socket later must not bring
// writes back, which tells an ended task from one that merely keeps failing.
TEST_F(RetryTest, ClosedSocketFailsTheFirstWriteAndEndsTheTaskSilently) {
  control_->close();
  auto r = Start({kFast, kRetries, kKeepalive});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrSocketClosed));
  const std::vector<std::string> want = {std::string(kName) +
                                         ": initial UDP reg write failed: " +
                                         ErrSocketClosed.text};
  EXPECT_EQ(log_.Messages(), want);

  // A task still alive would write again once the socket is usable.
  QTest::qWait(kSettleMs);
  control_->connectToHost(server_.Address(), server_.Port());
  QTest::qWait(kSettleMs);
  EXPECT_EQ(written_, 0);
  EXPECT_EQ(server_.Count(), 0u);
  EXPECT_EQ(log_.Messages(), want);
}

// A null socket gives the same error as a closed one.
TEST_F(RetryTest, NullSocketFailsTheFirstWrite) {
  auto r = Start({kFast, kRetries, kKeepalive}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrSocketClosed));
  QTest::qWait(kSettleMs);
  EXPECT_EQ(log_.Messages().size(), 1u);
}

TEST_F(RetryTest, SocketClosedWhileRunningEndsTheTaskSilently) {
  ASSERT_TRUE(Start({kFast, kRetries, kKeepalive}).has_value());
  ASSERT_TRUE(WaitUntil([&] { return written_ >= 2; }, kWaitMs));
  control_->close();
  QTest::qWait(kSettleMs);
  // The socket works again from here, so a count that stays at 2 means the task ended and did not
  // just skip ticks while it was closed.
  control_->connectToHost(server_.Address(), server_.Port());
  QTest::qWait(kSettleMs);
  EXPECT_EQ(written_, 2);
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(RetryTest, SocketDeletedWhileRunningEndsTheTaskSilently) {
  ASSERT_TRUE(Start({kFast, kRetries, kKeepalive}).has_value());
  ASSERT_TRUE(WaitUntil([&] { return written_ >= 2; }, kWaitMs));
  // Deletes the socket while ticks are still due. The task has to notice this by itself, as the
  // scope is not cancelled until the fixture goes.
  control_.reset();
  QTest::qWait(kSettleMs);
  EXPECT_EQ(written_, 2);
  EXPECT_TRUE(log_.Messages().empty());
}

// Pointed at a port nobody listens on, the connected socket gets ICMP port-unreachable back and
// later writes fail as refused: each failure is logged with its phase and writing goes on.
TEST_F(RetryTest, RefusedWritesAreLoggedAndRetried) {
  // Binding to port 0 lets the system pick a free port. The socket closes at the end of the block,
  // which leaves the number with no listener.
  quint16 dead_port = 0;
  {
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    dead_port = probe.localPort();
  }
  control_->disconnectFromHost();
  control_->connectToHost(QHostAddress(QHostAddress::LocalHost), dead_port);

  constexpr int kAttempts = 6;
  ASSERT_TRUE(Start({kFast, kAttempts, milliseconds(40)}).has_value());
  ASSERT_TRUE(WaitUntil([&] {
    int keepalive_failures = 0;
    for (const auto& m : log_.Messages()) {
      if (m.find("keepalive write failed") != std::string::npos) ++keepalive_failures;
    }
    return keepalive_failures >= 2;
  }, kWaitMs));

  const std::string err = "write udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:" +
                          std::to_string(dead_port) + ": .+";
  // The 6 is kAttempts written out, so the two must change together.
  const std::regex retry_re(std::string(kName) + ": UDP reg retry (\\d+)/6 write failed: " + err);
  const std::regex keepalive_re(std::string(kName) + ": UDP reg keepalive write failed: " + err);
  const std::string exhausted = ExhaustedLine(kAttempts, "40ms");

  // Retry failures with rising attempt numbers, the exhaustion line, then keep-alive failures.
  enum { kRetryPhase, kKeepalivePhase } phase = kRetryPhase;
  int last_attempt = 0, retry_failures = 0;
  for (const auto& m : log_.Messages()) {
    SCOPED_TRACE(m);
    std::smatch sm;
    // The phase only moves forward. A retry failure or a second exhaustion line after the first
    // one falls to the last branch and fails the keep-alive pattern.
    if (phase == kRetryPhase && std::regex_match(m, sm, retry_re)) {
      int attempt = std::stoi(sm[1]);
      // Numbers must rise but may have gaps, because a write can succeed before the refusal of an
      // earlier one is reported: 2, 4, 6 would pass.
      EXPECT_GT(attempt, last_attempt);
      EXPECT_LE(attempt, kAttempts);
      last_attempt = attempt;
      ++retry_failures;
    } else if (phase == kRetryPhase && m == exhausted) {
      phase = kKeepalivePhase;
    } else {
      EXPECT_EQ(phase, kKeepalivePhase);
      EXPECT_TRUE(std::regex_match(m, keepalive_re));
    }
  }
  EXPECT_GE(retry_failures, 1);
  EXPECT_EQ(phase, kKeepalivePhase);
}

}  // namespace
}  // namespace quibo::udpreg
