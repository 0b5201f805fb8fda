/*
 * Checks recorded media with ffprobe and by comparing decoded frames, and unpacks the relay's
 * binary status and detection payloads. CheckWholeRecording first tests the packets cheaply, then
 * matches frame checksums of the recording against those of the source clip. The parsers check the
 * size before they read, and on short input return a default or empty result instead of an error.
 */
#include "support/media_probe.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>

#include "support/ffmpeg_peer.h"
#include "support/tools.h"

namespace quibo::testsupport {

QString KeyframeClip(int seconds, QString* error) {
  ClipSpec spec;
  spec.gop = 10;
  spec.seconds = seconds;
  return TestClipPath(spec, error);
}

VideoPackets ProbeVideoPackets(const QString& file) {
  VideoPackets p;
  const auto r = RunTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts,flags", "-of", "csv=p=0", file});
  if (r.exit_code != 0) {
    p.error = "ffprobe: " + r.err.toStdString();
    return p;
  }
  for (const QByteArray& line : r.out.split('\n')) {
    const QList<QByteArray> f = line.trimmed().split(',');
    // Drops the empty piece after the final newline and packets without a pts. first_key therefore
    // describes the first packet that has one.
    if (f.size() < 2 || f[0] == "N/A") continue;
    if (p.pts.empty()) p.first_key = f[1].startsWith('K');
    p.pts.push_back(f[0].toLongLong());
  }
  return p;
}

// Returns at the first failed check, so the text names one problem even when there are several.
// The later checks rely on the earlier ones having passed.
std::string CheckWholeRecording(const QString& file, const QString& clip, std::size_t min_frames) {
  const VideoPackets p = ProbeVideoPackets(file);
  if (!p.error.empty()) return p.error;
  const std::string name = file.toStdString();
  if (p.pts.size() < min_frames) return name + ": " + std::to_string(p.pts.size()) + " frames";
  if (!p.first_key) return name + ": does not start at a keyframe";
  for (std::size_t i = 1; i < p.pts.size(); ++i) {
    // Equal timestamps fail as well as falling ones. Frame numbers in the messages count from 1,
    // hence i + 1.
    if (p.pts[i] <= p.pts[i - 1]) return name + ": pts fall at frame " + std::to_string(i + 1);
  }
  // The decoded frames are one unbroken run of the clip's frames.
  QString err;
  const std::vector<std::string> rec = SourceFrameMD5s(file, &err);
  if (rec.empty()) return name + ": cannot decode: " + err.toStdString();
  const std::vector<std::string> src = SourceFrameMD5s(clip, &err);
  if (src.empty()) return clip.toStdString() + ": cannot decode: " + err.toStdString();
  // The recording may begin anywhere in the clip, so its first frame fixes the offset j for the
  // rest. If that frame is clip index 10, recorded index 4 must equal clip index 14; a mismatch
  // there is reported as decoded frame 5 and clip frame 15.
  const auto at = std::find(src.begin(), src.end(), rec[0]);
  if (at == src.end()) return name + ": its first frame is not a frame of the clip";
  const std::size_t j = static_cast<std::size_t>(at - src.begin());
  for (std::size_t i = 0; i < rec.size(); ++i) {
    if (j + i >= src.size() || rec[i] != src[j + i]) {
      return name + ": decoded frame " + std::to_string(i + 1) + " of " + std::to_string(rec.size()) +
             " is not clip frame " + std::to_string(j + i + 1) + " (a frame is missing or damaged)";
    }
  }
  // The earlier count was of packets; this one is of frames that really decoded.
  if (rec.size() < min_frames) return name + ": " + std::to_string(rec.size()) + " decoded frames";
  return {};
}

int JPEGWidth(const Bytes& jpeg) {
  QTemporaryDir dir;
  const QString path = dir.filePath("f.jpg");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return -1;
  f.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<qint64>(jpeg.size()));
  // Closing writes out buffered data, which ffprobe needs because it opens the file by path. The
  // directory and file are removed when dir goes out of scope.
  f.close();
  const auto r = RunTool("ffprobe", {"-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", path});
  return r.exit_code == 0 ? r.out.trimmed().toInt() : -1;
}

RecordingStatusMsg ParseRecordingStatusMsg(const Bytes& p) {
  RecordingStatusMsg m;
  // The fixed part is 11 bytes: status, two length bytes and 8 trailing bytes that are not read
  // here. Each length is checked before it is used. With a 3-byte name and a 2-byte reason, the
  // second length is at p[5], the reason starts at p[6] and at least 16 bytes are needed. A failed
  // check leaves status at -1.
  if (p.size() < 11) return m;
  const std::size_t a = p[1];
  if (p.size() < 11 + a) return m;
  const std::size_t b = p[2 + a];
  if (p.size() < 11 + a + b) return m;
  m.status = p[0];
  m.name.assign(p.begin() + 2, p.begin() + 2 + static_cast<std::ptrdiff_t>(a));
  m.reason.assign(p.begin() + 3 + static_cast<std::ptrdiff_t>(a),
                  p.begin() + 3 + static_cast<std::ptrdiff_t>(a + b));
  return m;
}

DetectionStatusMsg ParseDetectionStatusMsg(const Bytes& p) {
  DetectionStatusMsg m;
  // One byte of reason, four of frames and eight of last make 13.
  if (p.size() < 13) return m;
  m.reason = p[0];
  m.frames = GetU32(p.data() + 1);
  m.last = static_cast<std::int64_t>(GetU64(p.data() + 5));
  return m;
}

// The length in the first four bytes covers the header alone, and the image is whatever follows
// it. A body that ends right after the header gives the same empty result as a malformed one.
Bytes DetectionFrameJPEG(const Bytes& body) {
  if (body.size() < 4) return {};
  const std::size_t n = GetU32(body.data());
  if (body.size() < 4 + n) return {};
  return Bytes(body.begin() + 4 + static_cast<std::ptrdiff_t>(n), body.end());
}

std::string DetectionFrameHeader(const Bytes& body) {
  if (body.size() < 4) return {};
  const std::size_t n = GetU32(body.data());
  if (body.size() < 4 + n) return {};
  return std::string(body.begin() + 4, body.begin() + 4 + static_cast<std::ptrdiff_t>(n));
}

}  // namespace quibo::testsupport
