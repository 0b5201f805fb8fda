/*
 * Gathers problem lines and passes them to standard error, the log and the window's notice labels.
 * Until logStartupProblems runs, a line is printed at once and kept in pending; that call logs the
 * kept lines, and later ones go straight to the logger. Lines meant for the screen are also stored
 * in onScreen, and a repaint is queued for the GUI thread. One mutex guards the shared lists,
 * while the list of labels belongs to the GUI thread and has no lock.
 */
#include "quibo-gui/shell/localproblems.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/palette.h"

namespace quibo::gui {
namespace {

std::mutex problemsMu;
bool started = false;                 // guarded by problemsMu: the log pipe runs
std::vector<std::string> pending;     // guarded by problemsMu: met before that
std::vector<std::string> onScreen;    // guarded by problemsMu
// A QPointer turns null when its label is destroyed, so bars need not sign off.
std::vector<QPointer<QLabel>> bars;   // GUI thread only
std::set<std::string> said;           // guarded by problemsMu: kinds said once
std::atomic<bool> credentialBad{false};
std::atomic<bool> preview{false};

// Testing and marking happen under one lock, so of two threads reporting the same kind only one
// gets true. The mutex is not recursive: callers must not hold it.
bool firstTime(const std::string& kind) {
  std::lock_guard lock(problemsMu);
  return said.insert(kind).second;
}

QString noticeText() {
  std::lock_guard lock(problemsMu);
  QStringList lines;
  for (const std::string& l : onScreen) lines << QString::fromStdString(l);
  return lines.join(QLatin1Char('\n'));
}

void refreshBars() {
  const QString text = noticeText();
  for (const QPointer<QLabel>& bar : bars) {
    if (!bar) continue;
    bar->setText(text);
    bar->setVisible(!text.isEmpty());
  }
}

// Drops the "[src] " tag for the notice line (the screen has no source column) and starts it
// with a capital.
std::string untagged(const std::string& line) {
  std::string out = line;
  if (out.size() > 2 && out[0] == '[') {
    // Both characters of "] " are skipped, so "[cfg] config.json could" becomes "Config.json
    // could". Without a closing "] " the line stays as it is.
    const std::size_t close = out.find("] ");
    if (close != std::string::npos) out = out.substr(close + 2);
  }
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

void noteLocalProblem(const std::string& line, bool showOnScreen) {
  // Decided under the lock but acted on after its release, so the logger never runs while
  // problemsMu is held.
  bool logNow = false;
  {
    std::lock_guard lock(problemsMu);
    if (started) {
      logNow = true;
    } else {
      pending.push_back(line);
      std::fprintf(stderr, "quibo-gui: %s\n", line.c_str());
      std::fflush(stderr);
    }
    if (showOnScreen) onScreen.push_back(untagged(line));
  }
  if (logNow) clilog::Log(line);
  if (showOnScreen) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      // Queued, so any thread may report while the labels are touched only in the application's
      // thread. Before the application exists there is nothing to repaint; newNoticeBar picks up
      // the stored lines itself.
      QMetaObject::invokeMethod(app, refreshBars, Qt::QueuedConnection);
    }
  }
}

void logStartupProblems() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(problemsMu);
    // Set in the same locked step as the swap, so a line from another thread is either in this
    // batch or logged directly, never lost or logged twice.
    started = true;
    lines.swap(pending);
  }
  for (const std::string& l : lines) clilog::Log(l);
}

void noteContextUnreadable(const Error& err) {
  // Set before the early return, so repeated reports raise the flag too.
  credentialBad = true;
  // Said once: every later reader of the file meets the same problem.
  if (!firstTime("config")) return;
  noteLocalProblem(clilog::Sprintf(
      "[cfg] config.json could not be read: %v; using defaults, file left unchanged", {err}));
}

void noteCredentialUnreadable(const Error& err) {
  credentialBad = true;
  if (!firstTime("credential")) return;
  noteLocalProblem(clilog::Sprintf(
      "[auth] stored credential could not be read: %v; signed out, file left unchanged", {err}));
}

bool credentialUnreadable() { return credentialBad; }

std::vector<std::string> screenProblems() {
  std::lock_guard lock(problemsMu);
  return onScreen;
}

QWidget* newNoticeBar() {
  auto* bar = new QLabel;
  bar->setObjectName(QStringLiteral("localNotice"));
  // Plain text keeps markup characters in an error message from being read as formatting.
  bar->setTextFormat(Qt::PlainText);
  bar->setWordWrap(true);
  bar->setContentsMargins(16, 6, 16, 6);
  bar->setStyleSheet(QStringLiteral("QLabel#localNotice { background: rgba(%1, %2, %3, 38); color: %4; }")
                         .arg(colAmber.r)
                         .arg(colAmber.g)
                         .arg(colAmber.b)
                         .arg(colourText(colAmber.q())));
  // Drops entries of destroyed labels, so rebuilding the window does not make the list grow.
  std::erase_if(bars, [](const QPointer<QLabel>& b) { return b.isNull(); });
  bars.push_back(bar);
  // Filled right away, because repaints for earlier problems ran without this bar.
  const QString text = noticeText();
  bar->setText(text);
  bar->setVisible(!text.isEmpty());
  return bar;
}

void setPreviewMode(bool on) { preview = on; }
bool previewMode() { return preview; }

void resetLocalProblemsForTest() {
  std::lock_guard lock(problemsMu);
  started = false;
  pending.clear();
  onScreen.clear();
  said.clear();
  credentialBad = false;
  preview = false;
}

}  // namespace quibo::gui
