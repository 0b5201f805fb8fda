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

std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::filesystem::rename(from, to, ec);  // MoveFileExW with MOVEFILE_REPLACE_EXISTING
    if (!ec || (ec.value() != ERROR_SHARING_VIOLATION && ec.value() != ERROR_ACCESS_DENIED &&
                ec.value() != ERROR_LOCK_VIOLATION)) {
      return ec;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
  }
  return ec;
}

}  // namespace quibo::cliconfig::detail

#endif  // _WIN32
