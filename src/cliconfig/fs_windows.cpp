#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/user_dirs.h"
#include "cliconfig/fs_platform.h"

namespace quibo::cliconfig::detail {
namespace {

bool OwnedByAdminsOrSystem(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                            IsWellKnownSid(owner, WinLocalSystemSid));
  LocalFree(sd);
  return trusted;
}

}  // namespace

Result<std::string> UserConfigDir() { return quibo::UserConfigDir(); }

const char* SystemName() { return "windows"; }

bool MachineFileTrusted(const std::string& path) {
  const std::filesystem::path p = ToPath(path);
  return OwnedByAdminsOrSystem(p) && OwnedByAdminsOrSystem(p.parent_path());
}

// MoveFileExW itself rather than std::filesystem::rename: mingw's libstdc++ folds the system's
// codes into errno values (a sharing violation becomes EIO, access denied EACCES), so the codes
// to retry on could not be told apart.
std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD code = GetLastError();
    ec = std::error_code(static_cast<int>(code), std::system_category());
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED &&
        code != ERROR_LOCK_VIOLATION) {
      return ec;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
  }
  return ec;
}

}  // namespace quibo::cliconfig::detail

#endif  // _WIN32
