// The camera emitter's loop over the pattern and its failures.

#include <gtest/gtest.h>

#include <QTcpServer>
#include <mutex>

#include "clilog/clilog.h"
#include "rtsp_client_util.h"
#include "simulator/annexb.h"
#include "support/engine_test_util.h"

namespace quibo::simulator {
namespace {

using testsupport::WaitUntil;

struct Sent {
  std::uint8_t type;
  std::uint64_t pts;
};

TEST(CameraSim, SendsEveryUnitAndPausesAfterEachPicture) {
  clilog::CaptureSink log;
  std::mutex mu;
  std::vector<Sent> sent;
  CameraSimOptions opts;
  opts.onSent = [&](ByteView nal, std::uint64_t pts, const RTSPServer&) {
    std::lock_guard lock(mu);
    sent.push_back({nalType(nal), pts});
  };
  testing::CameraRun cam(std::chrono::nanoseconds(0), opts);
  ASSERT_NE(cam.Port(), 0);
  auto count = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  ASSERT_TRUE(WaitUntil([&] { return count() >= 2 * 161 + 1; }, 30000)) << count();
  cam.run().Stop();
  ASSERT_TRUE(cam.run().Ok()) << cam.run().Err();
  std::lock_guard lock(mu);
  const auto units = splitAnnexBNALs(testPatternH264());
  for (int loop = 0; loop < 2; ++loop) {
    SCOPED_TRACE(loop);
    int pauses = 0;
    for (std::size_t i = 0; i < 161; ++i) {
      const Sent& s = sent[loop * 161 + i];
      ASSERT_EQ(s.type, nalType(units[i]));
      const Sent& next = sent[loop * 161 + i + 1];
      if (next.pts != s.pts) {
        ++pauses;
        EXPECT_EQ(next.pts, s.pts + 33'333);
        EXPECT_TRUE(s.type == 1 || s.type == 5) << i;
      }
    }
    EXPECT_EQ(pauses, 150);
  }
  // Parameter sets carry the time of the picture after them; time grows across loops.
  EXPECT_EQ(sent[0].pts, 0u);
  EXPECT_EQ(sent[3].pts, 0u);  // the first IDR
  EXPECT_EQ(sent[161].pts, 150u * 33'333);
  EXPECT_TRUE(testsupport::Logged(
      log, "[camera] RTSP on " + cam.HostPort() + " — looping test pattern (161 NALs)"));
}

TEST(CameraSim, PausesAverageThePicturePeriod) {
  // 150 pictures at 10 ms: the millisecond timers carry their remainders, so a loop of 161 units
  // takes about 1.55 s of pauses (a lower bound: a loaded machine only makes it longer).
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  CameraSimOptions opts;
  opts.onSent = [&](ByteView, std::uint64_t, const RTSPServer&) {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
  };
  testing::CameraRun cam(std::chrono::microseconds(10'333), opts);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return at.size() > 161;
  }, 60000));
  cam.run().Stop();
  std::lock_guard lock(mu);
  EXPECT_GE(at[161] - at[0], std::chrono::microseconds(150 * 9'500));
}

TEST(CameraSim, Failures) {
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  const std::string addr = "127.0.0.1:" + std::to_string(taken.serverPort());
  auto r = runCameraSim(Scope::NewRoot(), addr);
  ASSERT_FALSE(r.has_value());
  // The server's own error begins with the same words, so the address shows twice.
  EXPECT_EQ(r.error().Message().rfind("rtsp listen " + addr + ": rtsp listen " + addr + ": ", 0), 0u)
      << r.error().Message();

  const Bytes noStartCode{0x65, 0x88, 0x84, 0x00};
  CameraSimOptions opts;
  opts.stream = noStartCode;
  r = runCameraSim(Scope::NewRoot(), "127.0.0.1:0", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "embedded test pattern has no NAL units");
}

TEST(CameraSim, CancelReturnsNoError) {
  testing::CameraRun cam;
  ASSERT_NE(cam.Port(), 0);
  cam.run().Stop();
  EXPECT_TRUE(cam.run().WaitReturned());
  EXPECT_TRUE(cam.run().Ok()) << cam.run().Err();
}

}  // namespace
}  // namespace quibo::simulator
