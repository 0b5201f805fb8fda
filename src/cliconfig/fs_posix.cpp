#ifndef _WIN32

#include <sys/stat.h>

#include <cstdlib>

#include "base/error.h"
#include "cliconfig/fs_platform.h"

namespace quibo::cliconfig::detail {
namespace {

bool OwnedByRoot(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

}  // namespace

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (*xdg != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

const char* SystemName() { return "linux"; }

bool MachineFileTrusted(const std::string& path) {
  return OwnedByRoot(path) && OwnedByRoot(ToPath(path).parent_path().string());
}

std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

}  // namespace quibo::cliconfig::detail

#endif  // !_WIN32
