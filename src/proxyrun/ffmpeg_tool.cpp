/*
 * Finds an ffmpeg executable and prepares the SDP file that tells ffmpeg how to read a loopback
 * RTP stream. The searches and the file write hand back either a usable path or an error text
 * through Result. loopbackSDP only builds text, which becomes something ffmpeg can open once
 * writeTempSDP has stored it.
 */
#include "proxyrun/ffmpeg_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "clilog/format.h"

namespace quibo::proxyrun {

Result<QString> defaultLookPath(const QString& name) {
  const QString path = QStandardPaths::findExecutable(name);
  if (path.isEmpty()) {
    return Error::New(
        clilog::Format("exec: %q: executable file not found in $PATH", name.toStdString()));
  }
  return path;
}

Result<QString> resolveFFmpegIn(const ProgramLookup& lookup, const std::vector<QString>& fallbacks) {
  if (lookup) {
    // A failed lookup is not reported; its error is discarded and the fallback folders are tried
    // next.
    if (auto p = lookup(QStringLiteral("ffmpeg"))) return *p;
  }
  constexpr auto exec = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
  std::vector<std::string> dirs;
  for (const QString& dir : fallbacks) {
    dirs.push_back(dir.toStdString());
    const QFileInfo fi(QDir(dir).filePath(QStringLiteral("ffmpeg")));
    // One execute bit of the three is enough. Folders usually carry execute bits too, hence the
    // isDir() test.
    if (fi.exists() && !fi.isDir() && (fi.permissions() & exec)) return fi.filePath();
  }
  return Error::New(clilog::Format("ffmpeg not found on PATH or in %v", dirs));
}

Result<QString> writeTempSDP(const QString& part, const std::string& text) {
  QTemporaryFile f(QDir(QDir::tempPath()).filePath(QStringLiteral("quibo-%1-XXXXXX.sdp").arg(part)));
  // The file has to outlive f so that it can be opened by path later; removing it after success is
  // up to the caller.
  f.setAutoRemove(false);
  if (!f.open()) return Error::New(f.errorString().toStdString());
  const QString path = f.fileName();
  const qint64 n = f.write(text.data(), static_cast<qint64>(text.size()));
  const bool ok = n == static_cast<qint64>(text.size()) && f.flush();
  // Read before close(), which resets the error string.
  const QString why = f.errorString();
  f.close();
  if (!ok) {
    QFile::remove(path);
    return Error::New(clilog::Format("write %s: %s", path.toStdString(), why.toStdString()));
  }
  return path;
}

std::string loopbackSDP(const std::string& session, int port, int payloadType,
                        const std::string& codec) {
  // Port 15000, payload type 96 and codec H264 give "m=video 15000 RTP/AVP 96" and "a=rtpmap:96
  // H264/90000"; the repeated 96 ties the codec to the stream.
  return clilog::Format(
      "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=%s\nc=IN IP4 127.0.0.1\nt=0 0\nm=video %d RTP/AVP %d\n"
      "a=rtpmap:%d %s/90000\n",
      session, port, payloadType, payloadType, codec);
}

}  // namespace quibo::proxyrun
