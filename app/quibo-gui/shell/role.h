#pragma once

// The machine role ("client" next to the operator, "proxy" next to the drone): its file, the
// first-run setup screen and the role strip of the relay tab.

#include <array>
#include <string>

class QWidget;

namespace quibo::gui {

class Ui;

struct roleInfo {
  std::string icon;
  std::string title;
  std::string machine;
  std::string cfgLabel;
  std::string desc;
  std::array<std::string, 2> fieldKeys;
  std::array<std::string, 2> fieldVals;
};

// The tool tip of a role card that cannot be picked while a session is live.
inline constexpr char kLockedReason[] =
    "The role cannot be changed while a relay session is connecting or running.";

// "proxy" gives the field-side record; any other word the command-center record.
const roleInfo& roleInfoFor(const std::string& role);

// <per-user config dir>/quibo/role, or empty when that directory is unknown.
std::string roleFilePath();
// "client", "proxy" or empty (no file, unreadable, or any other content).
std::string loadRole();
// Writes the word as the whole file; a file that held something else is kept as role.bad
// first. Under a preview nothing is written. A failure is said in the log and on the window's
// notice line (the role still applies until the program ends); false then.
bool saveRole(const std::string& role);

QWidget* setupScreen(Ui& ui);
QWidget* roleStrip(Ui& ui);
// Changes the role unless a session is live or the role is already the word.
void commitRole(Ui& ui, const std::string& role);

}  // namespace quibo::gui
