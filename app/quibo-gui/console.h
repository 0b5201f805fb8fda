#pragma once

// The console: the store of the newest log lines, the log pipe reader that feeds it, and the
// panel that shows it. The shell's window state inherits ConsoleState.

#include <QByteArray>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace quibo::gui {

inline constexpr std::size_t kConsoleLines = 300;

struct logLine {
  std::string ts;
  std::string lvl;
  std::string src;
  std::string msg;
};

// What the five start-up lines say.
struct StartupFacts {
  bool signedIn = false;
  std::string userEmail;
  std::string server;  // the active control server URL
  std::string role;
  std::string relayState;
};

logLine parseLogLine(const QByteArray& raw);
std::string inferSrc(const std::string& lowerMsg);
bool consoleLineVisible(const logLine& line, const std::string& filter, const std::string& search);

class ConsoleState {
 public:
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

  // Set by the shell: rebuilds the console panel in its host (a filter pill was tapped).
  std::function<void()> refreshConsolePanel;

  mutable std::mutex logsMu;
  std::deque<logLine> logs;
  bool consolePending = false;
  std::string logFilter = "all";
  std::string logSearch;
  QVBoxLayout* consoleBody = nullptr;
  QScrollArea* consoleScroll = nullptr;
};

}  // namespace quibo::gui
