/*
 * Starts command-line players against an RTSP URL, waits for each to end and turns its exit status
 * and output into a PlayerRun. They all go through run(), which leaves frames at 0. The two
 * playing functions then fill frames in from the player's own text, while the probe and the
 * snapshot judge by the JSON or the written picture.
 */
#include "support/rtsp_players.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "support/tools.h"

namespace quibo::testsupport {

// Standard output is joined after standard error, so when both are long the lines kept come from
// standard output. With 40 lines in all and lines = 15, copying starts at index 25.
std::string PlayerRun::Tail(int lines) const {
  QList<QByteArray> all = (err + "\n" + out).trimmed().split('\n');
  QByteArray t;
  for (qsizetype i = std::max<qsizetype>(0, all.size() - lines); i < all.size(); ++i) {
    t += all[i] + "\n";
  }
  return "exit " + std::to_string(exit_code) + ", frames " + std::to_string(frames) + ":\n" +
         t.toStdString();
}

namespace {

PlayerRun run(const QString& program, const QStringList& args, int timeout_ms) {
  const ToolResult r = RunTool(program, args, {}, timeout_ms);
  PlayerRun p;
  p.exit_code = r.exit_code;
  p.out = r.out;
  p.err = r.err;
  return p;
}

}  // namespace

QJsonObject FFprobeRTSPStream(const QString& url, const QString& transport, PlayerRun* out) {
  PlayerRun r = run("ffprobe", {"-v", "error", "-rtsp_transport", transport, "-show_streams",
                                "-of", "json", url},
                    60000);
  QJsonObject stream;
  // Output that is not JSON parses to an empty document, so the loop visits nothing and the result
  // stays empty.
  for (const auto& s : QJsonDocument::fromJson(r.out).object()["streams"].toArray()) {
    if (s.toObject()["codec_type"].toString() == "video") {
      stream = s.toObject();
      break;
    }
  }
  if (out) *out = r;
  return stream;
}

PlayerRun FFmpegPlayRTSP(const QString& url, const QString& transport, int frames, int timeout_ms) {
  PlayerRun r = run("ffmpeg", {"-hide_banner", "-nostats", "-rtsp_transport", transport, "-i", url,
                               "-frames:v", QString::number(frames), "-progress", "pipe:1", "-f",
                               "null", "-"},
                    timeout_ms);
  // -progress repeats a running total, one key per line, so the last match wins: frame=12 followed
  // by frame=30 gives 30.
  static const QRegularExpression re("^frame=(\\d+)$", QRegularExpression::MultilineOption);
  auto it = re.globalMatch(QString::fromUtf8(r.out));
  while (it.hasNext()) r.frames = it.next().captured(1).toInt();
  return r;
}

bool FFmpegSaveRTSPFrame(const QString& url, const QString& png, PlayerRun* out) {
  // A picture left by an earlier run would otherwise satisfy the size check below.
  QFile::remove(png);
  PlayerRun r = run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport", "tcp",
                               "-i", url, "-frames:v", "1", "-update", "1", png},
                    60000);
  if (out) *out = r;
  return r.exit_code == 0 && QFileInfo(png).size() > 0;
}

bool HaveGstH264Player() {
  if (!HaveTool("gst-launch-1.0") || !HaveTool("sh") || !HaveTool("gst-inspect-1.0")) {
    return false;
  }
  return RunTool("gst-inspect-1.0", {"--exists", "avdec_h264"}).exit_code == 0;
}

PlayerRun GstPlayRTSP(const QString& url, const QString& protocols, int seconds) {
  // The shell interrupts gst-launch the given time after its first decoded picture (a loaded
  // machine can take seconds to get there), as Ctrl-C would, and reports its exit status (a crash
  // while stopping shows as 128 + signal). It waits at most 30 s for that first picture.
  const QString script =
      "f=$(mktemp); gst-launch-1.0 -v rtspsrc location=\"$1\" protocols=\"$2\" ! rtph264depay ! "
      "h264parse ! avdec_h264 ! fakesink silent=false >\"$f\" & pid=$!; i=0; "
      "while [ $i -lt 300 ] && kill -0 $pid 2>/dev/null && ! grep -q 'last-message = chain' \"$f\"; "
      "do sleep 0.1; i=$((i+1)); done; sleep \"$3\"; kill -INT $pid; wait $pid; rc=$?; "
      "cat \"$f\"; rm -f \"$f\"; exit $rc";
  // The second sh fills $0, so the shell receives the URL as $1 and does not parse a & in it. The
  // limit covers the 30 s wait and the play time, plus 40 s for stopping: 5 s of play gives 75 s.
  PlayerRun r = run("sh", {"-c", script, "sh", url, protocols, QString::number(seconds)},
                    (seconds + 70) * 1000);
  r.frames = static_cast<int>(r.out.count("last-message = chain"));
  return r;
}

}  // namespace quibo::testsupport
