/*
 * Provides the non-Windows side of the platform steps, with root ownership as the trust test and a
 * plain rename as the replacement.
 */
#ifndef _WIN32

#include <sys/stat.h>

#include <cstdlib>

#include "base/error.h"
#include "base/user_dirs.h"
#include "cliconfig/fs_platform.h"

namespace quibo::cliconfig::detail {
namespace {

bool OwnedByRoot(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined counts as not owned by root, and for a symbolic link the
  // target's owner decides.
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

}  // namespace

Result<std::string> UserConfigDir() { return quibo::UserConfigDir(); }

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
