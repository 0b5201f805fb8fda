// The test camera against real players: ffprobe, ffmpeg and GStreamer, over UDP and TCP, and one
// decoded picture saved for a person to look at.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "clilog/clilog.h"
#include "rtsp_client_util.h"
#include "support/engine_test_util.h"
#include "support/rtsp_players.h"

#ifndef QUIBO_ARTIFACT_DIR
// Used when the build does not set the directory; being relative, it lands under the working
// directory of the test run.
#define QUIBO_ARTIFACT_DIR "test-artifacts"
#endif

namespace quibo::simulator {
namespace {

using testing::CameraRun;

// Points real players at a running test camera and checks what they report, what they decode and
// what the camera itself logged and counted. The fixture starts a fresh camera for each test, and
// the test parameter names the transport passed to the player. This helper turns the captured log
// into text for failure messages. The picture test stands outside the fixture, with a camera of
// its own, and takes no transport parameter.
std::string Lines(const clilog::CaptureSink& log) {
  std::string s = "camera log:\n";
  for (const auto& m : log.Messages()) s += "  " + m + "\n";
  return s;
}

class CameraPlayers : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_NE(cam_.Port(), 0) << cam_.run().Err(); }
  // Declared before cam_, so it is built first and destroyed last and is there for the camera's
  // whole life.
  clilog::CaptureSink log_;
  // One picture every 33,333,333 ns is about 30 a second, the rate of the pattern.
  CameraRun cam_{std::chrono::nanoseconds(33'333'333)};
};

TEST_P(CameraPlayers, FFprobeSeesTheStream) {
  QUIBO_REQUIRE_TOOL("ffprobe");
  testsupport::PlayerRun run;
  const QJsonObject s = testsupport::FFprobeRTSPStream(cam_.Url(), GetParam(), &run);
  ASSERT_FALSE(s.isEmpty()) << run.Tail();
  EXPECT_EQ(s["codec_name"].toString(), "h264");
  EXPECT_EQ(s["profile"].toString(), "Constrained Baseline");
  EXPECT_EQ(s["level"].toInt(), 30);
  EXPECT_EQ(s["width"].toInt(), 640);
  EXPECT_EQ(s["height"].toInt(), 480);
}

TEST_P(CameraPlayers, FFmpegDecodesPictures) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  const auto run = testsupport::FFmpegPlayRTSP(cam_.Url(), GetParam(), 90);
  EXPECT_EQ(run.exit_code, 0) << run.Tail();
  EXPECT_EQ(run.frames, 90) << run.Tail();
  const auto st = cam_.Status();
  // More units than pictures must go out, since parameter sets travel too: a full loop has 161
  // units for 150 pictures.
  EXPECT_GT(st.nalsSent, 90u);
}

TEST_P(CameraPlayers, GStreamerDecodesPicturesAndTearsDown) {
  if (!testsupport::HaveGstH264Player()) {
    // In CI a missing player is a failure, so that the test cannot drop out there as a quiet skip.
    if (testsupport::InCI()) FAIL() << "gst-launch-1.0 with avdec_h264 missing in CI";
    GTEST_SKIP() << "gst-launch-1.0, timeout or avdec_h264 missing (run scripts/deps)";
  }
  const bool tcp = std::string(GetParam()) == "tcp";
  // Over TCP long enough for two receiver reports (every ~5 s) on the RTSP connection.
  const auto run = testsupport::GstPlayRTSP(cam_.Url(), GetParam(), tcp ? 13 : 5);
  // At 30 pictures a second, 13 s could give 390 and 5 s could give 150; the lower bounds leave
  // room for connecting and start-up.
  EXPECT_GT(run.frames, tcp ? 250 : 60) << run.Tail();
  // The camera logs the teardown on its own time, maybe after the player has exited, hence the
  // polling.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return testsupport::Logged(log_, "simulator/rtsp: handle TEARDOWN: EOF");
  })) << run.Tail() << Lines(log_);
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.find("read req"), std::string::npos) << m;
  if (tcp) {
    EXPECT_GE(cam_.Status().interleavedSkipped, 2u) << run.Tail();
  }
}

// Each of the three TEST_P bodies runs once per transport, six tests in all.
INSTANTIATE_TEST_SUITE_P(Transport, CameraPlayers, ::testing::Values("udp", "tcp"));

TEST(CameraFrame, OneDecodedPictureIsSavedAsPNG) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  CameraRun cam{std::chrono::nanoseconds(33'333'333)};
  ASSERT_NE(cam.Port(), 0);
  QDir().mkpath(QUIBO_ARTIFACT_DIR);
  const QString png = QStringLiteral(QUIBO_ARTIFACT_DIR "/sim_camera_frame.png");
  testsupport::PlayerRun run;
  ASSERT_TRUE(testsupport::FFmpegSaveRTSPFrame(cam.Url(), png, &run)) << run.Tail();
  // With csv=p=0 ffprobe leaves out the section name, so the output is just the two numbers and a
  // newline.
  const auto probe = testsupport::RunTool(
      "ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", png});
  EXPECT_EQ(probe.out.trimmed().toStdString(), "640,480");
}

}  // namespace
}  // namespace quibo::simulator
