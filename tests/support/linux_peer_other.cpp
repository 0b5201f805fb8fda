#ifndef _WIN32

#include <QProcess>
#include <QStandardPaths>

#include "support/linux_peer.h"

namespace quibo::testsupport {

bool UnderWine() { return false; }

QString LinuxPathOf(const QString& path) { return path; }

QString LinuxProgram(const QString& name) {
  return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"),
                                               QStringLiteral("/bin")});
}

bool StartDetachedLinux(const QString& linuxProgram, const QStringList& args, QString* error) {
  if (QProcess::startDetached(linuxProgram, args)) return true;
  *error = QStringLiteral("%1 did not start").arg(linuxProgram);
  return false;
}

}  // namespace quibo::testsupport

#endif  // !_WIN32
