#pragma once

// The steps of the program's start-up that are more than one call: the stored sign-in, the
// preview switch, the layout dump and the facts of the first console lines.

#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "cliconfig/tokens.h"
#include "quibo-gui/shell/console.h"

class QWidget;

namespace quibo::gui {

class Ui;

struct SignedInState {
  bool signedIn = false;
  std::string userEmail;
};

// Signed in when the load worked, the access token is set, and its expiry is unset or after now
// or else the refresh token is set and its expiry is unset or after now.
SignedInState signedInStateFrom(const Result<cliconfig::Tokens>& tokens, const Time& now);

// The active control server's URL from the configuration, or the default endpoint.
std::string savedServer();

// Fixed sample states for screenshots (QUIBO_GUI_PREVIEW); an empty word changes nothing.
// "<word>/<tab>" (relay, mesh, sim) shows that word's sample on the tab.
void applyPreview(Ui& ui, const std::string& word);

// The layout dump's lines (QUIBO_GUI_DEBUG_LAYOUT), without line ends.
std::vector<std::string> layoutDump(Ui& ui, const std::string& scale);

StartupFacts startupFacts(const Ui& ui);

// The server probe, then the profile, deployment and organisation loads, when signed in and not
// previewing.
void startSignedInTasks(Ui& ui, const std::string& preview);

// Prints one line on the process's first paint of `window` and ends the process at once, when
// QUIBO_GUI_EXIT_AFTER_FIRST_PAINT is set; used to time start-up.
void exitAfterFirstPaint(QWidget* window);

// Flushes the logs and ends the process without running destructors or joining threads.
[[noreturn]] void endProcess(int code);

}  // namespace quibo::gui
