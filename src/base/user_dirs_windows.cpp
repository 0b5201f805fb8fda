/*
 * Reads the directory from the wide environment and returns it as UTF-8 bytes, so that non-ASCII
 * user names survive.
 */
#ifdef _WIN32

#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "base/user_dirs.h"

namespace quibo {

Result<std::string> UserConfigDir() {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == L'\0') return Error::New("%AppData% is not defined");
  const std::u8string s = std::filesystem::path(appdata).u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace quibo

#endif
