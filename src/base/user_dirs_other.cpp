/*
 * Builds the per-user configuration path from environment variables on systems other than Windows,
 * without checking that the directory exists.
 */
#ifndef _WIN32

#include <cstdlib>

#include "base/error.h"
#include "base/user_dirs.h"

namespace quibo {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative value is an error, not a reason to try $HOME.
    if (*xdg != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

}  // namespace quibo

#endif
