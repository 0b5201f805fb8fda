#include "support/linux_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

namespace quibo::testsupport {
namespace {

QString shellQuoted(QString s) { return QLatin1Char('\'') + s.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\''); }

// A path of this program (an existing file or folder, or a file to be made in an existing folder)
// reaches the Linux program as its Linux path; any other argument as it is.
QString linuxArgument(const QString& arg) {
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
  if (!UnderWine() || !drive.match(arg).hasMatch()) return arg;
  const QFileInfo info(arg);
  if (!info.exists() && !info.dir().exists()) return arg;
  const QString linux = LinuxPathOf(arg);
  return linux.isEmpty() ? arg : linux;
}

QByteArray readWhole(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeWhole(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

}  // namespace

LinuxPeer::LinuxPeer() = default;

void LinuxPeer::pause() const {
  if (events_) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QThread::msleep(10);
}

LinuxPeer::~LinuxPeer() {
  if (Running()) Kill();
}

QString LinuxPeer::file(const char* name) const { return dir_ ? dir_->filePath(QString::fromLatin1(name)) : QString(); }

bool LinuxPeer::Start(const QString& name, const QStringList& args) {
  error_.clear();
  const QString program = LinuxProgram(name);
  if (program.isEmpty()) {
    error_ = QStringLiteral("no Linux program %1").arg(name);
    return false;
  }
  dir_ = std::make_unique<QTemporaryDir>();
  const QString dir = dir_->isValid() ? LinuxPathOf(dir_->path()) : QString();
  if (dir.isEmpty()) {
    error_ = QStringLiteral("no folder for the run of %1").arg(name);
    return false;
  }
  if (!writeWhole(file("in"), input_)) {
    error_ = QStringLiteral("cannot write the input of %1").arg(name);
    return false;
  }
  auto at = [&dir](const char* f) { return shellQuoted(dir + QLatin1Char('/') + QString::fromLatin1(f)); };
  // The shell's own messages ("Killed" for a program that Kill ended) go to a file of their own.
  // Nothing of the shell holds this program's output or input: a caller (ctest) that waits for
  // the end of this program's output would otherwise wait for the shell too.
  QString script = QStringLiteral("exec >%1 2>%2 </dev/null\n").arg(at("sh.out"), at("sh.err"));
  static const QRegularExpression envName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
  for (const auto& [key, value] : env_) {
    if (!envName.match(key).hasMatch()) {
      error_ = QStringLiteral("no environment variable can be named %1").arg(key);
      return false;
    }
    script += QStringLiteral("export %1=%2\n").arg(key, shellQuoted(value));
  }
  QString line = shellQuoted(program);
  for (const QString& a : args) line += QLatin1Char(' ') + shellQuoted(linuxArgument(a));
  if (streamed_) {
    // What Write appends to the file reaches the program through a pipe that a follower of the
    // file feeds; killing the follower ends the program's input.
    script += QStringLiteral("mkfifo %1 || exit 1\n").arg(at("in.fifo")) +
              QStringLiteral("tail -c +1 -f %1 >%2 &\n").arg(at("in"), at("in.fifo")) +
              QStringLiteral("echo $! >%1\n").arg(at("feed.pid")) +
              line + QStringLiteral(" <%1 >%2 2>%3 &\n").arg(at("in.fifo"), at("out"), at("err"));
  } else {
    script += line + QStringLiteral(" <%1 >%2 2>%3 &\n").arg(at("in"), at("out"), at("err"));
  }
  // The program's id, then its exit code, each written whole before it shows (a rename).
  script += QStringLiteral("echo $! >%1 && mv %1 %2\n").arg(at("pid.part"), at("pid")) +
            QStringLiteral("wait $!\n") + QStringLiteral("rc=$?\n");
  if (streamed_) script += QStringLiteral("kill $(cat %1) 2>/dev/null\n").arg(at("feed.pid"));
  script += QStringLiteral("echo $rc >%1 && mv %1 %2\n").arg(at("rc.part"), at("rc"));
  if (!writeWhole(file("run.sh"), script.toUtf8())) {
    error_ = QStringLiteral("cannot write the script for %1").arg(name);
    return false;
  }
  if (!StartDetachedLinux(QStringLiteral("/bin/sh"), {dir + QStringLiteral("/run.sh")}, &error_)) return false;
  // Started once the script has written the program's id.
  QDeadlineTimer deadline(30000);
  while (!QFileInfo::exists(file("pid"))) {
    if (deadline.hasExpired()) {
      error_ = QStringLiteral("%1 did not start within 30 s").arg(name);
      return false;
    }
    pause();
  }
  started_ = true;
  killed_ = false;
  return true;
}

bool LinuxPeer::Running() const { return started_ && !QFileInfo::exists(file("rc")); }

bool LinuxPeer::WaitForFinished(int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (Running()) {
    if (deadline.hasExpired()) return false;
    pause();
  }
  return true;
}

int LinuxPeer::ExitCode() const {
  if (!started_ || Running() || killed_) return -1;
  bool ok = false;
  const int code = readWhole(file("rc")).trimmed().toInt(&ok);
  return ok ? code : -1;
}

QByteArray LinuxPeer::Stdout() const { return readWhole(file("out")); }
QByteArray LinuxPeer::Stderr() const { return readWhole(file("err")); }

QByteArray LinuxPeer::StdoutFrom(qint64 from) const {
  QFile f(file("out"));
  if (!f.open(QIODevice::ReadOnly) || !f.seek(from)) return {};
  return f.readAll();
}

bool LinuxPeer::Write(const QByteArray& data) {
  if (!streamed_ || !Running()) return false;
  QFile f(file("in"));
  return f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(data) == data.size();
}

void LinuxPeer::signal(const char* pidFile, const char* name) {
  const QString pid = QString::fromLatin1(readWhole(file(pidFile)).trimmed());
  QString ignored;
  if (!pid.isEmpty()) StartDetachedLinux(QStringLiteral("/bin/kill"), {QLatin1Char('-') + QLatin1String(name), pid}, &ignored);
}

void LinuxPeer::CloseInput() {
  if (streamed_ && Running()) signal("feed.pid", "KILL");
}

void LinuxPeer::Terminate() {
  if (Running()) signal("pid", "TERM");
}

void LinuxPeer::Kill() {
  if (!Running()) return;
  signal("pid", "KILL");
  killed_ = WaitForFinished(10000);
}

ToolResult RunLinuxTool(const QString& name, const QStringList& args, const QByteArray& input, int timeout_ms) {
  ToolResult r;
  LinuxPeer peer;
  peer.SetInput(input);
  if (!peer.Start(name, args)) {
    r.err = peer.Error().toUtf8();
    return r;
  }
  if (!peer.WaitForFinished(timeout_ms)) {
    peer.Kill();
    return r;
  }
  r.exit_code = peer.ExitCode();
  r.out = peer.Stdout();
  r.err = peer.Stderr();
  return r;
}

}  // namespace quibo::testsupport
