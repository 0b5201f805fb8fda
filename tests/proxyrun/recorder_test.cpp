// The recorder against a stand-in ffmpeg (a shell script): availability, refusals, the status
// messages, the stop's order and the generation's end.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include "media_test_util.h"
#include "proxyrun/recorder.h"
#include "support/rtp_packet.h"

namespace quibo::proxyrun {
namespace {

using testing::MediaTest;
using testing::RecStatusMsg;

// Drives the recorder from the relay's side: a type 34 control message whose first byte is 1
// starts a recording and 0 stops it, and the answers are read back as status messages the fake
// server received, with 0 for stopped, 1 for recording and 2 for failed. Log lines, the proxy's
// Status and files left by the fake script supply the rest of the evidence. Folder, timeouts and
// script are handed over in build(), so a test sets them before that call. The last three tests
// call the naming, lookup and SDP helpers directly, without a proxy. readAll gives empty bytes for
// a file it cannot open, which lets tests poll for content.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class RecorderTest : public MediaTest {};

// Builds a new proxy for each row over one shared server and log, and expects
// recordingAvailability and Status to agree. A plain file at the path counts as available, so the
// check asks whether the path exists, not whether it is a folder.
TEST_F(RecorderTest, AvailabilityFollowsTheFlagAndTheFolder) {
  struct Case {
    const char* name;
    bool noRecording;
    int base;  // 0 missing, 1 folder, 2 a plain file
    bool available;
    std::string reason;  // {base} stands for the folder's path
  };
  const std::vector<Case> cases = {
      {"disabled", true, 1, false, "recording disabled (-no-recording flag set)"},
      {"missing", false, 0, false, "recording unavailable, storage not mounted at {base}"},
      {"folder", false, 1, true, ""},
      {"file", false, 2, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // scratch only composes a path, so for base 0 nothing exists there. The row's name keeps the
    // paths apart, as in base-missing and base-folder.
    base_ = scratch(QString("base-") + c.name);
    if (c.base == 1) QDir().mkpath(base_);
    if (c.base == 2) {
      QFile f(base_);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Without the sink, build returns right after Connect; availability needs no tunnel.
    openSink_ = false;
    build(c.noRecording);
    std::string want = c.reason;
    // The 6 is the length of the placeholder {base}. Rows without it keep their reason as written.
    if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, base_.toStdString());
    const auto [ok, why] = proxy_->recordingAvailability();
    EXPECT_EQ(ok, c.available);
    EXPECT_EQ(why, want);
    const RecordingStatus st = proxy_->Status(clock_->Now()).Recording;
    EXPECT_EQ(st.Available, c.available);
    EXPECT_EQ(st.Reason, want);
    EXPECT_FALSE(st.Active);
    if (!c.available) {
      // A start is refused with the reason.
      server_.Clear();
      control(34, {1});
      ASSERT_TRUE(waitRecStatuses(1));
      const RecStatusMsg m = recStatuses().at(0);
      EXPECT_EQ(m.status, 2);
      EXPECT_EQ(m.name, "");
      EXPECT_EQ(m.reason, want);
      EXPECT_TRUE(logged("[REC] " + want));
    }
    // The old proxy is closed and destroyed before the next row builds its own on the same session
    // and server.
    proxy_->Close();
    proxy_.reset();
  }
}

// The same proxy refuses the first start and accepts the second, so the folder is looked at again
// on each start and not just when the proxy is built. The file lands one level down, as
// base/day/file.mp4.
TEST_F(RecorderTest, MissingFolderThenCreatedMakesTheDaySubfolder) {
  base_ = scratch("later");
  // The script blocks until one byte arrives on its standard input, so it runs until the recorder
  // sends its q and then exits with success.
  fakeFFmpeg("head -c 1 >/dev/null");
  build();
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(1));
  EXPECT_EQ(recStatuses().at(0).status, 2);
  ASSERT_TRUE(QDir().mkpath(base_));
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(2));
  const RecStatusMsg m = recStatuses().at(1);
  EXPECT_EQ(m.status, 1);
  const QFileInfo file(QString::fromStdString(m.name));
  const QFileInfo day(file.path());
  EXPECT_EQ(day.path(), base_);
  EXPECT_TRUE(day.isDir());
  // The mask keeps all four permission groups of Qt's flags. The expected value is 0x7755, which
  // is mode 0755 with the user group repeating the owner's rights.
  EXPECT_EQ(day.permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                            QFileDevice::WriteUser | QFileDevice::ExeUser |
                                            QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::ExeOther);
}

// An empty payload is truncated, while one with an unknown first byte is reported by that byte:
// {9, 1} logs 9 and the trailing 1 plays no part.
TEST_F(RecorderTest, BadPayloadsAreLoggedAndAnswerNothing) {
  build();
  control(34, {});
  control(34, {7});
  control(34, {9, 1});
  // Silence can only be judged after the flush, which gives a wrongly sent status the chance to
  // reach the server first.
  flush();
  EXPECT_TRUE(recStatuses().empty());
  EXPECT_TRUE(logged("Invalid RECORDING: truncated packet"));
  EXPECT_TRUE(logged("Unknown recording action: 7"));
  EXPECT_TRUE(logged("Unknown recording action: 9"));
}

// Both starts must fail with their own status and log line, so a failed lookup does not silence
// later ones. The reason stays empty here, unlike the refusal for a missing folder.
TEST_F(RecorderTest, MissingFFmpegIsReportedOnEveryStart) {
  media_.lookup = [](const QString&) -> Result<QString> { return Error::New("not here"); };
  build();
  control(34, {1});
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(2));
  for (const RecStatusMsg& m : recStatuses()) {
    EXPECT_EQ(m.status, 2);
    EXPECT_EQ(m.name, "");
    EXPECT_EQ(m.reason, "");
  }
  EXPECT_EQ(testing::Matching(log_, "[REC] FFmpeg is not installed. Install it with: winget install ffmpeg").size(), 2u);
  EXPECT_FALSE(proxy_->Status(clock_->Now()).Recording.Active);
}

// Follows one recording through start, repeated start and stop, using a script that writes down
// its arguments and copies the SDP it was given.
TEST_F(RecorderTest, StartRecordsTheCommandAndTheSDP) {
  const QString args = scratch("args"), sdp = scratch("sdp");
  // The copy of the SDP appears whole (cp, then a rename): the test reads it as soon as it exists.
  fakeFFmpeg("printf '%s\\n' \"$@\" > '" + args.toStdString() + "'\ncp \"$9\" '" + sdp.toStdString() +
             ".part' && mv '" + sdp.toStdString() + ".part' '" + sdp.toStdString() + "'\nhead -c 1 >/dev/null");
  build();
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(1));
  const RecStatusMsg m = recStatuses().at(0);
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.reason, "");
  // The script writes its arguments before it copies the SDP, so once the copy exists the argument
  // file is complete too.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QFileInfo::exists(sdp); }, 10000));
  const QStringList a = QString::fromUtf8(readAll(args)).split('\n', Qt::SkipEmptyParts);
  // The 20 are 8 leading options, the SDP path at index 8, 10 output options at 9 to 18 and the
  // output file at 19. The shell counts from 1, so its $9 is a[8] here.
  ASSERT_EQ(a.size(), 20) << a.join(' ').toStdString();
  EXPECT_EQ(a.mid(0, 8), (QStringList{"-n", "-protocol_whitelist", "file,udp,rtp", "-fflags",
                                      "+genpts", "-localaddr", "127.0.0.1", "-i"}));
  EXPECT_TRUE(QFileInfo(a[8]).fileName().startsWith("quibo-recording-"));
  EXPECT_TRUE(a[8].endsWith(".sdp"));
  // The X's stand for six characters that differ from file to file, so only the length, 26, can be
  // compared.
  EXPECT_EQ(QFileInfo(a[8]).fileName().size(), QString("quibo-recording-XXXXXX.sdp").size());
  EXPECT_EQ(a.mid(9, 10), (QStringList{"-c", "copy", "-bsf:v", "dump_extra", "-movflags",
                                       "frag_keyframe+empty_moov", "-flush_packets", "1", "-f", "mp4"}));
  EXPECT_EQ(a[19].toStdString(), m.name);
  EXPECT_TRUE(QFileInfo(a[19]).fileName().contains(QRegularExpression(
      R"(^\d{4}\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d\.mp4$)")));
  const std::string port = std::to_string(media_.recordingPort);
  EXPECT_EQ(readAll(sdp).toStdString(),
            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=Recording\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " + port +
                " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
  EXPECT_TRUE(proxy_->Status(clock_->Now()).Recording.Active);
  // Status carries the bare file name, whereas the status message carries the full path.
  EXPECT_EQ(proxy_->Status(clock_->Now()).Recording.Filename, QFileInfo(a[19]).fileName().toStdString());
  EXPECT_TRUE(logged("[REC] Recording started: " + m.name));

  // A second start changes nothing and names the running file.
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(2));
  EXPECT_EQ(recStatuses().at(1).status, 1);
  EXPECT_EQ(recStatuses().at(1).name, m.name);
  EXPECT_TRUE(logged("[REC] Recording already in progress"));

  control(34, {0});
  ASSERT_TRUE(waitRecStatuses(3));
  EXPECT_EQ(recStatuses().at(2).status, 0);
  EXPECT_FALSE(QFileInfo::exists(a[8])) << "the SDP goes with its recording";
  EXPECT_FALSE(proxy_->Status(clock_->Now()).Recording.Active);
  // The name of the last recording stays in Status after the stop; Active alone tells whether one
  // is running.
  EXPECT_EQ(proxy_->Status(clock_->Now()).Recording.Filename, QFileInfo(a[19]).fileName().toStdString());
}

// A stop with nothing running is not an error: it is answered with status 0 and an empty name.
TEST_F(RecorderTest, StopWithoutRecordingAnswersStopped) {
  build();
  control(34, {0});
  ASSERT_TRUE(waitRecStatuses(1));
  const RecStatusMsg m = recStatuses().at(0);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.reason, "");
  EXPECT_TRUE(logged("[REC] No recording in progress"));
}

// ffmpeg reads its "q" between packets: the copies must keep flowing until it has exited, and
// stop once it has.
TEST_F(RecorderTest, CopiesFlowUntilFFmpegHasQuit) {
  const QString gotQ = scratch("got-q");
  // The marker file shows that the q has arrived, and the sleep then holds the process open for a
  // second, the window in which packet 2 must still be copied.
  fakeFFmpeg("head -c 1 >/dev/null\ntouch '" + gotQ.toStdString() + "'\nsleep 1");
  // Far longer than the test needs, so that the process ends by itself and no SIGTERM cuts the
  // window short.
  media_.termAfter = std::chrono::seconds(30);
  QUdpSocket copy;
  // The test takes the port ffmpeg would listen on; the script never opens it, so the copies
  // arrive here.
  ASSERT_TRUE(copy.bind(QHostAddress(QHostAddress::LocalHost), media_.recordingPort));
  build();
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(1));
  ASSERT_EQ(recStatuses().at(0).status, 1);
  testsupport::RTPSpec spec;
  spec.seq = 1;
  fromCamera(testsupport::BuildRTP(spec));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return copy.hasPendingDatagrams(); }, 10000));
  while (copy.hasPendingDatagrams()) copy.receiveDatagram();

  control(34, {0});
  EXPECT_TRUE(logged("[REC] Stopping recording..."));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QFileInfo::exists(gotQ); }, 10000));
  spec.seq = 2;
  fromCamera(testsupport::BuildRTP(spec));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return copy.hasPendingDatagrams(); }, 10000))
      << "no copy reached ffmpeg between the stop and its exit";
  ASSERT_TRUE(waitRecStatuses(2));
  EXPECT_EQ(recStatuses().at(1).status, 0);
  EXPECT_TRUE(logged("[REC] Recording stopped"));
  EXPECT_FALSE(logged("[REC] Sending SIGTERM to FFmpeg..."));
  while (copy.hasPendingDatagrams()) copy.receiveDatagram();
  spec.seq = 3;
  fromCamera(testsupport::BuildRTP(spec));
  flush();
  // Absence cannot be waited for, so a late copy gets 200 ms to show up. The socket was emptied
  // before packet 3, which makes anything pending a new copy.
  QTest::qWait(200);
  EXPECT_FALSE(copy.hasPendingDatagrams()) << "a copy after ffmpeg had gone";
}

// The script exits as soon as it gets the q, yet both escalation lines still follow, after the
// stopped line.
TEST_F(RecorderTest, EscalationLogsAfterTheStop) {
  fakeFFmpeg("head -c 1 >/dev/null");
  media_.termAfter = std::chrono::milliseconds(300);
  media_.killAfter = std::chrono::milliseconds(300);
  build();
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(1));
  control(34, {0});
  ASSERT_TRUE(waitLogged("[REC] Sending SIGKILL to FFmpeg..."));
  const int stopping = lineIndex("[REC] Stopping recording...");
  const int stopped = lineIndex("[REC] Recording stopped");
  const int term = lineIndex("[REC] Sending SIGTERM to FFmpeg...");
  const int kill = lineIndex("[REC] Sending SIGKILL to FFmpeg...");
  // lineIndex gives -1 for a missing line. With the first index at least 0 and each later one
  // larger, the chain also proves that all four lines exist.
  EXPECT_GE(stopping, 0);
  EXPECT_LT(stopping, stopped);
  EXPECT_LT(stopped, term);
  EXPECT_LT(term, kill);
  EXPECT_EQ(recStatuses().back().status, 0);
}

TEST_F(RecorderTest, EscalationEndsAnFFmpegThatIgnoresQ) {
  // The script never reads the q, and an ignored TERM stays ignored across exec, so only SIGKILL
  // ends it. The exec makes sleep the very process the recorder started, leaving no child behind
  // the shell.
  fakeFFmpeg("trap '' TERM\nexec sleep 60");
  media_.termAfter = std::chrono::milliseconds(200);
  media_.killAfter = std::chrono::milliseconds(200);
  build();
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(1));
  control(34, {0});
  ASSERT_TRUE(waitRecStatuses(2));
  EXPECT_EQ(recStatuses().at(1).status, 0) << "a requested stop reports stopped";
  EXPECT_LT(lineIndex("[REC] Sending SIGTERM to FFmpeg..."), lineIndex("[REC] Recording stopped"));
}

// The start is reported as a success first, and the exit nobody asked for follows as a second
// status. The exit code goes to the log only; the message has no name or reason.
TEST_F(RecorderTest, FFmpegFailingAloneReportsAnError) {
  fakeFFmpeg("exit 3");
  build();
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(2));
  EXPECT_EQ(recStatuses().at(0).status, 1);
  const RecStatusMsg m = recStatuses().at(1);
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.reason, "");
  EXPECT_TRUE(logged("[REC] FFmpeg exited with error: exit status 3"));
  EXPECT_FALSE(proxy_->Status(clock_->Now()).Recording.Active);
}

TEST_F(RecorderTest, GenerationEndKillsFFmpeg) {
  const QString pidFile = scratch("pid");
  // exec keeps the process id, so the number the shell writes is also that of the sleep that
  // replaces it.
  fakeFFmpeg("echo $$ > '" + pidFile.toStdString() + "'\nexec sleep 60");
  build();
  control(34, {1});
  ASSERT_TRUE(waitRecStatuses(1));
  // The shell creates the file before echo fills it, so the wait is for content and not for
  // existence.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !readAll(pidFile).trimmed().isEmpty(); }, 10000));
  const std::string pid = readAll(pidFile).trimmed().toStdString();
  proxy_->Close();
  EXPECT_TRUE(logged("[REC] Recording stopped"));
  EXPECT_FALSE(proxy_->Status(clock_->Now()).Recording.Active);
  // A killed process can linger as a zombie until it is reaped, so state Z counts as ended. If the
  // entry vanishes between the two reads, stat reads as empty and the next poll finds cmdline
  // gone.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !QFileInfo::exists(QString::fromStdString("/proc/" + pid + "/cmdline")) ||
                                                   readAll(QString::fromStdString("/proc/" + pid + "/stat")).contains(" Z "); }, 10000))
      << "ffmpeg outlived its generation";
}

// recordingFileName only picks a name. The test creates each file itself, and the next call then
// moves on from no suffix to -1 and -2.
TEST(RecordingFileName, AddsASuffixWhileTheNameExists) {
  QTemporaryDir dir;
  const QString stamp = "2024.03.07.14.05.09";
  EXPECT_EQ(recordingFileName(dir.path(), stamp), dir.filePath(stamp + ".mp4"));
  QFile(dir.filePath(stamp + ".mp4")).open(QIODevice::WriteOnly);
  EXPECT_EQ(recordingFileName(dir.path(), stamp), dir.filePath(stamp + "-1.mp4"));
  QFile(dir.filePath(stamp + "-1.mp4")).open(QIODevice::WriteOnly);
  EXPECT_EQ(recordingFileName(dir.path(), stamp), dir.filePath(stamp + "-2.mp4"));
}

TEST(ResolveFFmpeg, LookupThenFallbackFolders) {
  QTemporaryDir dir;
  // One folder holds an ffmpeg without the execute bit, one a directory called ffmpeg, and one an
  // executable file.
  const QString noexec = dir.filePath("a"), exec = dir.filePath("b"), folder = dir.filePath("c");
  for (const QString& d : {noexec, exec, folder}) QDir().mkpath(d);
  QFile(noexec + "/ffmpeg").open(QIODevice::WriteOnly);
  QDir().mkpath(folder + "/ffmpeg");
  {
    QFile f(exec + "/ffmpeg");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  }
  const ProgramLookup none = [](const QString&) -> Result<QString> { return Error::New("no"); };
  // The usable folder comes last, so the search must pass over both unusable candidates to reach
  // it.
  auto found = resolveFFmpegIn(none, {noexec, folder, exec});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, exec + "/ffmpeg");
  auto missing = resolveFFmpegIn(none, {noexec, folder});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "ffmpeg not found on PATH or in [" + noexec.toStdString() + " " + folder.toStdString() + "]");
  EXPECT_EQ(resolveFFmpegIn(none, {}).error().Message(), "ffmpeg not found on PATH or in []");
  const ProgramLookup yes = [](const QString& n) -> Result<QString> { return "/opt/" + n; };
  // A successful lookup wins even though the fallback folder holds a usable ffmpeg.
  EXPECT_EQ(*resolveFFmpegIn(yes, {exec}), "/opt/ffmpeg");
}

// The first argument becomes the middle of the file name. Equal arguments still give two separate
// files, so recordings cannot overwrite each other's SDP, and the files stay until the caller
// removes them.
TEST(WriteTempSDP, NamePatternAndContent) {
  auto p = writeTempSDP("recording", "v=0\n");
  ASSERT_TRUE(p);
  const QFileInfo fi(*p);
  EXPECT_EQ(fi.path(), QDir::tempPath());
  EXPECT_TRUE(fi.fileName().startsWith("quibo-recording-"));
  EXPECT_TRUE(fi.fileName().endsWith(".sdp"));
  EXPECT_EQ(readAll(*p), "v=0\n");
  auto q = writeTempSDP("recording", "v=0\n");
  ASSERT_TRUE(q);
  EXPECT_NE(*p, *q);
  QFile::remove(*p);
  QFile::remove(*q);
}

}  // namespace
}  // namespace quibo::proxyrun
