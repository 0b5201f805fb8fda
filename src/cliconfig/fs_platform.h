#pragma once

// The few file-system steps that differ between Windows and the other systems
// (fs_windows.cpp, fs_posix.cpp).

#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.h"

// windows.h maps the name ReplaceFile to its own ReplaceFileW; the function below is ours, and
// files that include windows.h first must not rename it.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace quibo::cliconfig::detail {

// Paths are kept as UTF-8 text; these convert without the platform's narrow code page.
inline std::filesystem::path ToPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string FromPath(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The per-user configuration directory: %APPDATA% (roaming) on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere.
Result<std::string> UserConfigDir();

// The system's name as resolveConfigPaths takes it: "windows" or "linux".
const char* SystemName();

// Whether a file in the machine-wide folder may be believed: the file and its folder must be
// owned by the administrators or the system account (root elsewhere). Anyone can create files
// in the machine-wide folder, so anything else there may have been planted.
bool MachineFileTrusted(const std::string& path);

// Replaces to with from in one step. On Windows a target held open by another process (a
// scanner, an indexer) refuses for a moment, so that is retried briefly.
std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quibo::cliconfig::detail
