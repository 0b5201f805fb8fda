// The detection grabber with the real ffmpeg decoding the drone's RTP (ffmpeg streaming a clip
// into the sink); frames travel as control messages to the fake server.

#include <gtest/gtest.h>

#include "media_test_util.h"
#include "proxyrun/detection_grab.h"

namespace quibo::proxyrun {
namespace {

using testing::MediaTest;

// Writes the most significant byte first, the order an arm payload uses for its cadence: 500
// becomes 00 00 01 F4.
Bytes u32be(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

class DetectionFFmpegTest : public MediaTest {
 protected:
  void SetUp() override {
    QUIBO_REQUIRE_TOOL("ffmpeg");
    QUIBO_REQUIRE_TOOL("ffprobe");
    QString err;
    clip_ = testsupport::KeyframeClip(40, &err);
    // A fatal assertion in SetUp() keeps the test body from running, so no test goes on without a
    // clip.
    ASSERT_FALSE(clip_.isEmpty()) << err.toStdString();
    // ffmpeg decodes and paces its frames in real time, so the engine runs on the system clock
    // here.
    engineClock_ = &SystemClock();
  }
  void startCamera() {
    testsupport::RTPSendOptions o;
    o.clip = clip_;
    o.port = sinkPort_;
    QString err;
    ASSERT_TRUE(sender_.Start(o, &err)) << err.toStdString();
  }
  std::vector<Bytes> jpegs() const {
    std::vector<Bytes> out;
    for (const Bytes& body : payloads(testing::kDetectionFrame)) {
      Bytes j = testsupport::DetectionFrameJPEG(body);
      // A body that yields no JPEG is left out, so the tests count only messages that carry a
      // picture.
      if (!j.empty()) out.push_back(std::move(j));
    }
    return out;
  }
  std::string why() const {
    return "frames=" + std::to_string(jpegs().size()) + " read=" + std::to_string(proxy_->detection().counters.read) +
           " sent=" + std::to_string(proxy_->detection().counters.sent) +
           " dropped=" + std::to_string(proxy_->detection().counters.dropped) +
           " rtp=" + std::to_string(proxy_->Status(clock_->Now()).RTP.ToServer) +
           " camera: " + sender_.Stderr().right(400).toStdString();
  }

  QString clip_;
  testsupport::FFmpegRTPSender sender_;
};

TEST_F(DetectionFFmpegTest, FramesAtTheCadenceAndSize) {
  build();
  startCamera();
  // The payload is four bytes of cadence, two of largest edge and one of quality: 500 ms, 160 and
  // 80. The filter takes the smaller of 160 and the input width, which is why no frame may be
  // wider.
  Bytes arm = u32be(500);
  arm.push_back(0);
  arm.push_back(160);
  arm.push_back(80);
  control(53, arm);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return jpegs().size() >= 6; }, 40000)) << why();
  for (const Bytes& j : jpegs()) {
    const int w = testsupport::JPEGWidth(j);
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 160);
  }
  EXPECT_EQ(proxy_->detection().grab->Runs(), 1) << why();
  control(54, {});
  EXPECT_FALSE(proxy_->detection().armed);
}

// At a 10 s cadence the grab keeps its one ffmpeg run and its rate: no stall is declared
// between two frames.
TEST_F(DetectionFFmpegTest, SlowCadenceKeepsOneRun) {
  build();
  startCamera();
  Bytes arm = u32be(10000);
  arm.push_back(0);
  arm.push_back(160);
  arm.push_back(80);
  control(53, arm);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return jpegs().size() >= 2; }, 60000)) << why();
  EXPECT_EQ(proxy_->detection().grab->Runs(), 1) << why();
  EXPECT_TRUE(testing::Matching(log_, "STALLED").empty()) << why();
  // The wait above ends as soon as two frames are in, so the limit of three leaves room for just
  // one more before this check.
  EXPECT_LE(jpegs().size(), 3u) << "more frames than a 10 s cadence gives; " << why();
}

}  // namespace
}  // namespace quibo::proxyrun
