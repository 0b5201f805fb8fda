#pragma once

// Where per-user files live.

#include <string>

#include "base/result.h"

namespace quibo {

// The per-user configuration directory: %APPDATA% (roaming) on Windows, $XDG_CONFIG_HOME or
// ~/.config elsewhere (user_dirs_windows.cpp, user_dirs_other.cpp).
Result<std::string> UserConfigDir();

}  // namespace quibo
