#include "support/media_probe.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>

#include "support/tools.h"

namespace quibo::testsupport {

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
    if (f.size() < 2 || f[0] == "N/A") continue;
    if (p.pts.empty()) p.first_key = f[1].startsWith('K');
    p.pts.push_back(f[0].toLongLong());
  }
  return p;
}

std::string CheckWholeRecording(const QString& file, std::size_t min_frames) {
  const VideoPackets p = ProbeVideoPackets(file);
  if (!p.error.empty()) return p.error;
  const std::string name = file.toStdString();
  if (p.pts.size() < std::max<std::size_t>(min_frames, 3)) {
    return name + ": " + std::to_string(p.pts.size()) + " frames";
  }
  if (!p.first_key) return name + ": does not start at a keyframe";
  std::vector<long long> steps;
  for (std::size_t i = 1; i < p.pts.size(); ++i) steps.push_back(p.pts[i] - p.pts[i - 1]);
  std::vector<long long> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const long long step = sorted[sorted.size() / 2];
  if (steps[0] <= 0 || step <= 0) return name + ": pts do not rise";
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (std::llabs(steps[i] - step) > 1) {
      return name + ": frame " + std::to_string(i + 1) + " of " + std::to_string(p.pts.size()) +
             " is " + std::to_string(steps[i]) + " after the one before, not " + std::to_string(step);
    }
  }
  return {};
}

int JPEGWidth(const Bytes& jpeg) {
  QTemporaryDir dir;
  const QString path = dir.filePath("f.jpg");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return -1;
  f.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<qint64>(jpeg.size()));
  f.close();
  const auto r = RunTool("ffprobe", {"-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", path});
  return r.exit_code == 0 ? r.out.trimmed().toInt() : -1;
}

RecordingStatusMsg ParseRecordingStatusMsg(const Bytes& p) {
  RecordingStatusMsg m;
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
  if (p.size() < 13) return m;
  m.reason = p[0];
  m.frames = GetU32(p.data() + 1);
  m.last = static_cast<std::int64_t>(GetU64(p.data() + 5));
  return m;
}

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
