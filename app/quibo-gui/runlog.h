#pragma once

// The run log file and the pipe that carries the program's own output into it and the console.

#include <string>

#include "base/result.h"

namespace quibo::gui {

class ConsoleState;

// <per-user config dir>/quibo/quibo-gui.log; empty when that directory is unknown.
std::string logFilePath();
// Opens the run log (the previous run's file kept as ".prev") and writes its header line.
void openLogFile();
// The path of the open run log, empty when none.
std::string openLogFilePath();
// Points standard error at the run log (or nowhere when none is open).
Result<void> redirectStderr();
// Appends one line to the run log; does nothing without one. Any thread.
void writeLogLine(const std::string& line);
// Points standard output and the line logger at a new pipe and starts the console's reader on
// its read end. False (and nothing changed) when the pipe cannot be made.
bool installLogPipe(ConsoleState& console);

}  // namespace quibo::gui
