/*
 * Helpers that find and run external programs for tests through the Linux peer layer, and poll a
 * condition while serving the calling thread's events.
 */
#include "support/tools.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include "support/linux_peer.h"

namespace quibo::testsupport {

// The tools are Linux programs, run through support/linux_peer.h on Linux and under wine alike.
bool HaveTool(const QString& program) { return !LinuxProgram(program).isEmpty(); }

bool InCI() { return !qEnvironmentVariableIsEmpty("CI"); }

ToolResult RunTool(const QString& program, const QStringList& args, const QByteArray& input,
                   int timeout_ms) {
  return RunLinuxTool(program, args, input, timeout_ms);
}

bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace quibo::testsupport
