// The recorder with the real ffmpeg: the drone's RTP (ffmpeg streaming a clip into the sink)
// recorded to MP4 and read back with ffprobe.

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <gtest/gtest.h>

#include "media_test_util.h"

namespace quibo::proxyrun {
namespace {

using testing::MediaTest;
using testing::RecStatusMsg;

class RecorderFFmpegTest : public MediaTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    QUIBO_REQUIRE_TOOL("ffmpeg");
    QUIBO_REQUIRE_TOOL("ffprobe");
    QString err;
    clip_ = testsupport::KeyframeClip(20, &err);
    ASSERT_FALSE(clip_.isEmpty()) << err.toStdString();
    // A stop must be over long before the polite terminate would come.
    media_.termAfter = std::chrono::seconds(20);
  }
  void startCamera(int payloadType) {
    testsupport::RTPSendOptions o;
    o.clip = clip_;
    o.port = sinkPort_;
    o.payload_type = payloadType;
    QString err;
    ASSERT_TRUE(sender_.Start(o, &err)) << err.toStdString();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return proxy_->Status(clock_->Now()).RTP.ToServer > 20; }, 20000))
        << "no RTP reached the sink";
  }
  // One recording of about `frames` frames; its file.
  QString record(std::size_t before, int frames) {
    control(34, {1});
    if (!waitRecStatuses(before + 1, 15000)) return {};
    const RecStatusMsg started = recStatuses().at(before);
    if (started.status != 1) return {};
    const QString file = QString::fromStdString(started.name);
    const std::uint64_t from = proxy_->Status(clock_->Now()).RTP.ToServer;
    // About frames frames of RTP (a frame of this clip is a few packets), and ffmpeg has written
    // some of them: on a loaded machine it can start after those packets have gone by.
    testsupport::WaitUntil([&] { return proxy_->Status(clock_->Now()).RTP.ToServer > from + 3 * frames; },
                           30000);
    if (!testsupport::WaitUntil([&] { return QFileInfo(file).size() > 30000; }, 30000)) {
      why_ = file + ": " + QString::number(QFileInfo(file).size()) + " bytes after 30 s";
      return {};
    }
    control(34, {0});
    if (!waitRecStatuses(before + 2, 15000)) return {};
    return file;
  }

  QString clip_;
  QString why_;  // why record() gave no file, when ffmpeg wrote too little
  testsupport::FFmpegRTPSender sender_;
};

TEST_P(RecorderFFmpegTest, RecordsEveryFrameUntilTheStop) {
  build();
  startCamera(GetParam());
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(1, 15000));
  const RecStatusMsg started = recStatuses().at(0);
  ASSERT_EQ(started.status, 1);
  const QString file = QString::fromStdString(started.name);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QFileInfo(file).size() > 30000; }, 30000))
      << "nothing recorded; payload type " << GetParam() << "; file size " << QFileInfo(file).size();

#ifdef __linux__
  // ffmpeg listens for the copy on loopback only.
  QFile udp("/proc/net/udp");
  ASSERT_TRUE(udp.open(QIODevice::ReadOnly));
  const QByteArray table = udp.readAll();
  const QByteArray port = QByteArray::number(media_.recordingPort, 16).toUpper().rightJustified(4, '0');
  EXPECT_TRUE(table.contains(" 0100007F:" + port + " ")) << table.toStdString();
  EXPECT_FALSE(table.contains(" 00000000:" + port + " ")) << "ffmpeg listens on every address";
#endif

  control(34, {0});
  ASSERT_TRUE(waitRecStatuses(2, 15000)) << "ffmpeg did not take the q";
  EXPECT_EQ(recStatuses().at(1).status, 0);
  EXPECT_GE(lineIndex("[REC] Stopping recording..."), 0);
  EXPECT_LT(lineIndex("[REC] Stopping recording..."), lineIndex("[REC] Recording stopped"));
  EXPECT_FALSE(logged("[REC] Sending SIGTERM to FFmpeg..."));
  EXPECT_EQ(testsupport::CheckWholeRecording(file, clip_, 20), "");
}

INSTANTIATE_TEST_SUITE_P(PayloadTypes, RecorderFFmpegTest, ::testing::Values(96, 97));

class RecorderTwiceTest : public RecorderFFmpegTest {};

TEST_F(RecorderTwiceTest, TwoRecordingsInOneSecondGetTwoFiles) {
  build();
  // The fake clock stands still: both starts fall into the same second. A file of that name is
  // already there.
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(clock_->WallNanos() / 1'000'000).toLocalTime();
  const QString day = QDir(base_).filePath(at.toString("yyyy.MM.dd"));
  QDir().mkpath(day);
  const QString planted = QDir(day).filePath(at.toString("yyyy.MM.dd.HH.mm.ss") + ".mp4");
  {
    QFile f(planted);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("planted");
  }
  startCamera(96);
  const QString first = record(0, 30);
  ASSERT_FALSE(first.isEmpty()) << why_.toStdString();
  const QString second = record(2, 30);
  ASSERT_FALSE(second.isEmpty()) << why_.toStdString();
  EXPECT_EQ(first, QDir(day).filePath(at.toString("yyyy.MM.dd.HH.mm.ss") + "-1.mp4"));
  EXPECT_EQ(second, QDir(day).filePath(at.toString("yyyy.MM.dd.HH.mm.ss") + "-2.mp4"));
  EXPECT_EQ(recStatuses().at(1).status, 0);
  EXPECT_EQ(recStatuses().at(3).status, 0);
  QFile f(planted);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "planted");
  EXPECT_EQ(testsupport::CheckWholeRecording(first, clip_, 10), "");
  EXPECT_EQ(testsupport::CheckWholeRecording(second, clip_, 10), "");
}

}  // namespace
}  // namespace quibo::proxyrun
