// The pipe that carries the program's own output (standard output, the line logger and Qt's
// messages) to the run log and the console.
#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <atomic>
#include <string>
#include <thread>

#include "clilog/clilog.h"
#include "quibo-gui/shell/console.h"
#include "quibo-gui/shell/logredirect.h"
#include "quibo-gui/shell/runlog.h"

namespace quibo::gui {
namespace {

constexpr std::size_t kReadChunk = 4096;
// How often the logger is asked for the counts of collapsed repeats whose burst has ended.
constexpr int kRepeatTickMs = 250;

// Set at the end of the process: the pipe's reader may not get to a last line before the exit,
// so the logger writes straight into the run log from then on.
std::atomic<bool> pipeClosing{false};

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const char* kind = "";
  switch (type) {
    case QtDebugMsg: kind = "debug: "; break;
    case QtInfoMsg: kind = ""; break;
    case QtWarningMsg: kind = "warning: "; break;
    case QtCriticalMsg: kind = "error: "; break;
    case QtFatalMsg: kind = "fatal: "; break;
  }
  clilog::Log("[qt] " + std::string(kind) + text.toStdString());
}

}  // namespace

void ConsoleState::pumpRuntimeLog(int fd) {
  QByteArray pending;
  pending.reserve(static_cast<qsizetype>(kReadChunk));
  char buf[kReadChunk];
  qsizetype scanned = 0;  // bytes of pending known to hold no line feed
  for (;;) {
    const long long got = detail::readFd(fd, buf, sizeof buf);
    if (got <= 0) return;  // the bytes of an unfinished last line go with it
    pending.append(buf, static_cast<qsizetype>(got));
    qsizetype start = 0;
    for (;;) {
      const qsizetype lf = pending.indexOf('\n', scanned);
      if (lf < 0) break;
      const QByteArray line = pending.mid(start, lf - start);
      writeLogLine(line.toStdString());
      logLine l = parseLogLine(line);
      appendLog(std::move(l.ts), std::move(l.lvl), std::move(l.src), std::move(l.msg));
      start = lf + 1;
      scanned = start;
    }
    pending.remove(0, start);
    scanned = pending.size();
  }
}

bool installLogPipe(ConsoleState& console) {
  Result<detail::PipeFds> fds = detail::makePipe();
  if (!fds) return false;
  if (!detail::pointStdoutAt(fds->write)) {
    detail::closeFd(fds->read);
    detail::closeFd(fds->write);
    return false;
  }
  detail::ignoreBrokenPipe();
  // The logger's stamp already carries date, time and microseconds; one write per line keeps a
  // line whole against other writers of the pipe.
  const int w = fds->write;
  clilog::SetOutput([w](std::string_view line) {
    if (pipeClosing.load()) {
      writeLogLine(std::string(line));
      return;
    }
    std::string buf(line);
    buf += '\n';
    detail::writeFd(w, buf.data(), buf.size());
  });
  if (QCoreApplication* app = QCoreApplication::instance()) {
    auto* tick = new QTimer(app);
    QObject::connect(tick, &QTimer::timeout, [] { clilog::TickRepeats(); });
    tick->start(kRepeatTickMs);
  }
  qInstallMessageHandler(qtMessage);
  const int r = fds->read;
  std::thread([&console, r] { console.pumpRuntimeLog(r); }).detach();
  return true;
}

void closeLogPipe() {
  pipeClosing.store(true);
  clilog::FlushRepeats();
}

}  // namespace quibo::gui
