/*
 * Finds and starts Linux programs directly when the build is not for Windows. Paths pass through
 * unchanged in both directions, and a program found by name is launched through QProcess.
 */
#ifndef _WIN32

#include <QProcess>
#include <QStandardPaths>

#include "support/linux_peer.h"

namespace quibo::testsupport {

bool UnderWine() { return false; }

QString LinuxPathOf(const QString& path) { return path; }

QString PathOfLinuxFile(const QString& linuxPath) { return linuxPath; }

// The search path first, as a shell would look; then the folders wine looks in.
QString LinuxProgram(const QString& name) {
  const QString found = QStandardPaths::findExecutable(name);
  if (!found.isEmpty()) return found;
  return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"),
                                               QStringLiteral("/bin")});
}

QStringList LinuxCommandOf(const QString& program, const QList<QPair<QString, QString>>& env,
                           const QString& /*folder*/, QString* error) {
  QStringList cmd{QStringLiteral("/usr/bin/env")};
  for (const auto& [name, value] : env) {
    if (value.isEmpty()) {
      cmd << QStringLiteral("-u") << name;
    } else {
      cmd << name + QLatin1Char('=') + value;
    }
  }
  if (program.isEmpty()) {
    *error = QStringLiteral("no program");
    return {};
  }
  // The program goes last because env(1) takes the words after it as that program's arguments,
  // which lets a caller append its own.
  return cmd << program;
}

QString NativeQtPlatform() { return QStringLiteral("xcb"); }

bool StartDetachedLinux(const QString& linuxProgram, const QStringList& args, QString* error) {
  // True means only that the launch worked: a detached process gives no exit code here, so
  // LinuxPeer learns of the end from the files its script writes.
  if (QProcess::startDetached(linuxProgram, args)) return true;
  *error = QStringLiteral("%1 did not start").arg(linuxProgram);
  return false;
}

}  // namespace quibo::testsupport

#endif  // !_WIN32
