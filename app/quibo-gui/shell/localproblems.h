#pragma once

// Problems with the user's own files (config.json, credentials.json, the role file, the run
// log): each one is said once, in words, in the run log and the console. Problems met before
// the log pipe runs are also printed on standard error at once (the terminal the program was
// started from) and logged when the start-up lines are written. A problem that keeps the
// program from saving the role or writing its log is also shown on the window's notice line.

#include <string>
#include <vector>

#include "base/error.h"

class QWidget;

namespace quibo::gui {

// Any thread. onScreen: also shown on the window's notice line.
void noteLocalProblem(const std::string& line, bool onScreen = false);
// Logs the problems met so far; later ones are logged at once. Called with the start-up lines.
void logStartupProblems();

// config.json could not be loaded: the program goes on with the defaults and leaves the file as
// it is. The active server, and so its stored sign-in, is unknown.
void noteContextUnreadable(const Error& err);
// The stored sign-in could not be read (credentials.json or the credential store's entry).
void noteCredentialUnreadable(const Error& err);
// Either of the two was noted, so "no stored credential" would not be true.
bool credentialUnreadable();

// The notice lines so far, oldest first.
std::vector<std::string> screenProblems();

// The notice line under the window's content: hidden while there is nothing to show.
QWidget* newNoticeBar();

// Previews (QUIBO_GUI_PREVIEW) show sample states and must not write the user's files.
void setPreviewMode(bool on);
bool previewMode();

// For tests: forgets every problem and leaves start-up mode.
void resetLocalProblemsForTest();

}  // namespace quibo::gui
