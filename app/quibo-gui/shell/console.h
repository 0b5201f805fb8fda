#pragma once

// The console: the store of the newest log lines, the log pipe reader that feeds it, and the
// panel that shows it. The shell's window state inherits ConsoleState.

#include <QColor>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quibo-gui/shell/logline.h"

class QObject;
class QWidget;

namespace quibo::gui {

inline constexpr std::size_t kConsoleLines = 300;
// One-line rows the console shows at its smallest.
inline constexpr int kConsoleMinLines = 10;
// A burst of lines is drawn once, this long after its first line.
inline constexpr int kConsoleRedrawMs = 120;

// What the five start-up lines say.
struct StartupFacts {
  std::string version = "0.0.0-dev";  // the two parts of the build stamp
  std::string build = "dev";
  bool signedIn = false;
  std::string userEmail;
  std::string server;  // the active control server URL
  std::string role;
  std::string relayState;
};

// One drawn console row: the padded time, level and source columns, the message pieces and
// the two colours. The "no matching lines" row has only its text as the one piece.
struct consoleRowView {
  std::string ts;
  std::string lvl;
  std::string src;
  std::vector<std::string> pieces;
  QColor levelColour;
  QColor messageColour;
};

class ConsoleState {
 public:
  ConsoleState();
  virtual ~ConsoleState();
  ConsoleState(const ConsoleState&) = delete;
  ConsoleState& operator=(const ConsoleState&) = delete;

  // Any thread; never touches a widget.
  void appendLog(std::string ts, std::string lvl, std::string src, std::string msg);
  // Reads the pipe's read end until a read fails; runs on a thread of its own.
  void pumpRuntimeLog(int fd);
  // The five start-up lines, through the line logger.
  void seedStartupLogs(const StartupFacts& facts);
  // Builds the whole panel (GUI thread).
  QWidget* console();
  // Re-renders the rows into consoleBody (GUI thread); nothing while it is unset.
  void rebuildConsoleBody();
  // A copy of the store, oldest first.
  std::vector<logLine> logsCopy() const;
  // The rows as drawn, top to bottom: time, level and source columns as padded, then the
  // message pieces joined by '\n'; the empty-filter row gives "no matching lines". GUI thread.
  std::vector<std::string> consoleRowTexts() const;
  std::vector<consoleRowView> consoleRowViews() const;

  // Set by the shell: rebuilds the console panel in its host (a filter pill was tapped).
  std::function<void()> refreshConsolePanel;
  // Set by the shell: the relay state word, read when the panel is built (the live marker).
  std::function<std::string()> consoleRelayState;

  mutable std::mutex logsMu;
  std::deque<logLine> logs;
  bool consolePending = false;
  std::string logFilter = "all";
  std::string logSearch;
  // Cleared by Qt when their panel goes.
  QPointer<QVBoxLayout> consoleBody;
  QPointer<QScrollArea> consoleScroll;
  // How many times rows were rendered into a live body (GUI thread).
  int consoleRebuilds = 0;

 private:
  void scheduleRedraw();
  // Asks for a redraw the way a new line does (a wider or narrower scroller rewraps).
  void requestRedraw();
  // Lives on the GUI thread: redraw requests are posted to it, and die with it.
  std::unique_ptr<QObject> poster_;
  int wrapUsed_ = 0;  // wrap width of the rows on screen
};

}  // namespace quibo::gui
