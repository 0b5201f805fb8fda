#pragma once

// The run log file and the pipe that carries the program's own output into it and the console.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quibo::gui {

class ConsoleState;

// The system and processor the program was built for, in the words the logs use ("linux",
// "windows", "darwin"; "amd64", "arm64", "386", "arm").
const char* buildOS();
const char* buildArch();

// The run log's name, and the one a preview run (QUIBO_GUI_PREVIEW) logs under instead, so
// that its sample lines never take the place of the user's own run's.
inline constexpr std::string_view kRunLogName = "quibo-gui";
inline constexpr std::string_view kPreviewLogName = "quibo-gui.preview";

// The run log's size cap: a line that would take the file past it first moves the file aside
// to ".prev" (the one copy kept, as at start) and starts a new one with the same header line.
inline constexpr std::uint64_t kRunLogMaxBytes = std::uint64_t{32} << 20;

struct RunLogConfig {
  std::uint64_t max_bytes = kRunLogMaxBytes;
};

// <per-user config dir>/quibo/<name>.log; empty when that directory is unknown.
std::string logFilePath(std::string_view name = kRunLogName);
// Opens the run log <name>.log (the previous run's file kept as ".prev") and writes its header
// line with the build stamp's two parts. When the previous file cannot be moved aside (another
// instance still writes it), this run logs to <name>.<pid>.log beside it instead.
void openLogFile(std::string_view version, std::string_view build,
                 std::string_view name = kRunLogName, RunLogConfig cfg = {});
// The same with the stamp's initial value "0.0.0-dev+dev".
void openLogFile();
// The path of the open run log, empty when none.
std::string openLogFilePath();
// Points standard error at the run log (or nowhere when none is open).
Result<void> redirectStderr();
// Appends one line to the run log, moving a full file aside first; does nothing without one.
// Any thread.
void writeLogLine(const std::string& line);
// Flushes the run log (before the process ends).
void flushLogFile();
// Closes the run log; later lines go nowhere. For tests and the very end of the process.
void closeLogFile();
// Points standard output and the line logger at a new pipe and starts the console's reader on
// its read end. False (and nothing changed) when the pipe cannot be made.
bool installLogPipe(ConsoleState& console);
// At the end of the process: the line logger writes straight into the run log from now on, and
// the counts of its collapsed repeats still pending are written there.
void closeLogPipe();

}  // namespace quibo::gui
