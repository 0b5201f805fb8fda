#pragma once

// One console line and the pure rules that classify, filter and lay out console text. Qt Core
// only.

#include <QByteArray>
#include <string>

namespace quibo::gui {

struct logLine {
  std::string ts;
  std::string lvl;
  std::string src;
  std::string msg;
  bool operator==(const logLine&) const = default;
};

logLine parseLogLine(const QByteArray& raw);
std::string inferSrc(const std::string& lowerMsg);
bool consoleLineVisible(const logLine& line, const std::string& filter, const std::string& search);
// A URL reduced to its host: scheme, path and port removed.
std::string hostOnly(const std::string& url);
// Characters per message line for a scroll container this wide (negative: none yet).
int consoleWrapChars(int scrollWidth);

}  // namespace quibo::gui
