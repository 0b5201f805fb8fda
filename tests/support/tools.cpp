#include "support/tools.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

namespace quibo::testsupport {

bool HaveTool(const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

bool InCI() { return !qEnvironmentVariableIsEmpty("CI"); }

ToolResult RunTool(const QString& program, const QStringList& args, const QByteArray& input,
                   int timeout_ms) {
  ToolResult r;
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(10000)) return r;
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    p.waitForFinished(2000);
    return r;
  }
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return r;
}

bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace quibo::testsupport
