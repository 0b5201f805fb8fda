#include <QTest>
#include <gtest/gtest.h>

#include <chrono>

#include "client_fixture.h"

namespace quibo::clientrun::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The generation's own checks, on real timers ticking fast against a clock moved by hand.
class TimerTest : public ClientTest {
 protected:
  TimerTest() {
    cfg_.periods.keepalive = milliseconds(2);
    cfg_.periods.tunnel_check = milliseconds(2);
    rebuild();
    client_->SetOnEnded([this] { ++ended_; });
    EXPECT_TRUE(client_->Register());
    client_->Run();
  }
  // Several ticks of both timers (three keepalives reach the server; the tunnel check ticks at
  // the same period); the generation must still run. Counted, not timed: a busy machine or
  // Windows' coarser timers may fit no tick in a fixed wait.
  void expectRunning(const char* when) {
    const std::size_t before = sentOfType(4).size();
    EXPECT_TRUE(QTest::qWaitFor([&] { return sentOfType(4).size() >= before + 3; }, 5000))
        << when << ": the keepalive timer did not tick";
    EXPECT_FALSE(client_->scope()->Cancelled()) << when;
    EXPECT_EQ(ended_, 0) << when;
  }
  void expectEnded(const std::string& line) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return client_->scope()->Cancelled(); }, 5000));
    EXPECT_TRUE(logged(line));
    EXPECT_EQ(ended_, 1);
  }
  int ended_ = 0;
};

TEST_F(TimerTest, SilenceOverThirtySecondsEndsTheGeneration) {
  clock_.Advance(seconds(30));
  expectRunning("at 30 s");
  auto keepalives = sentOfType(4);
  ASSERT_FALSE(keepalives.empty());
  for (const auto& k : keepalives) EXPECT_EQ(k.bytes.size(), 9u);
  clock_.Advance(milliseconds(1));
  expectEnded("Server timeout, reconnecting...");
  EXPECT_FALSE(logged("Tunnel watchdog: no activity for 10s, reconnecting..."));
}

TEST_F(TimerTest, WatchdogArmsWithTheFirstTunnelAndDropsDoNotDisarmIt) {
  auto alive = [&](std::chrono::nanoseconds d) {
    clock_.Advance(d);
    control(21, {});  // the server is there: only the watchdog may end it
  };
  alive(seconds(3600));
  expectRunning("no tunnel yet");

  control(17, openTunnel(4, 5, 1, 5600, "rtp"));
  alive(seconds(10));
  expectRunning("10 s after the opening");

  client_->handleDatagram(BuildFakeEnvelope(48, kSession, 4, Bytes{1}));
  alive(seconds(10));
  expectRunning("10 s after tunnel data");

  control(18, u16(4));  // dropping is no activity
  alive(milliseconds(1));
  expectEnded("Tunnel watchdog: no activity for 10s, reconnecting...");
}

}  // namespace
}  // namespace quibo::clientrun::testing
