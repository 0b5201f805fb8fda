// Reading and decoding one SD capture file (on a background thread).
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "quibo-gui/mesh/sd_import.h"

namespace quibo::gui {
namespace {

constexpr qint64 kReadChunk = qint64{4} << 20;

// size < 0: not known (a pipe, or a file that grew while it was read).
Error tooLarge(const std::string& path, std::int64_t size, std::int64_t cap) {
  const std::string what = size >= 0 ? commaInt(size) + " bytes; at most " + humanBytes(cap)
                                     : "more than " + humanBytes(cap);
  return Error::New(baseName(path) + " is too large to import (" + what + ")");
}

}  // namespace

Result<SDCapture> readSDCapture(const std::string& path, const ScopePtr& stop, std::int64_t cap,
                                std::int64_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  const QString name = QString::fromStdString(path);
  const QFileInfo info(name);
  if (info.isFile() && info.size() > cap) return tooLarge(path, info.size(), cap);
  QFile f(name);
  if (!f.open(QIODevice::ReadOnly)) {
    return Error::New("open " + path + ": " + f.errorString().toStdString());
  }
  // The file may have grown since it was looked at; a pipe or device has no size and is read
  // up to the cap.
  if (!f.isSequential() && f.size() > cap) return tooLarge(path, f.size(), cap);
  QByteArray raw;
  if (!f.isSequential()) raw.reserve(static_cast<qsizetype>(f.size()));
  for (;;) {
    if (stop && stop->Cancelled()) return Error::New("read " + path + ": canceled");
    const qsizetype have = raw.size();
    const qint64 want = std::min<qint64>(kReadChunk, cap + 1 - have);
    raw.resize(have + static_cast<qsizetype>(want));
    const qint64 n = f.read(raw.data() + have, want);
    raw.resize(have + static_cast<qsizetype>(std::max<qint64>(n, 0)));
    if (bytesRead) *bytesRead = raw.size();
    if (n < 0) return Error::New("read " + path + ": " + f.errorString().toStdString());
    if (raw.size() > cap) return tooLarge(path, -1, cap);
    if (n == 0) break;
  }
  f.close();

  QBuffer buf(&raw);
  buf.open(QIODevice::ReadOnly);
  sensormesh::SDDecoded d = sensormesh::DecodeSD(buf, 0);
  if (d.Err) return Error::New("not a valid SD capture: " + d.Err->Message());
  if (d.Records.empty()) {
    return Error::New("no records decoded \u2014 empty or not a /LOGNNNN.BIN capture");
  }
  SDCapture out;
  out.preview = sensormesh::SummarizeSD(d.Records, baseName(path), raw.size(), d.Truncated);
  out.raw = std::move(raw);
  return out;
}

}  // namespace quibo::gui
