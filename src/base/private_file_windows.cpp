#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>

#include <QFile>
#include <QString>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/private_file.h"

namespace quibo {
namespace {

std::wstring widePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

Error privateFileError(const char* what, const std::string& path, DWORD code) {
  return Error::New(std::string(what) + " " + path + ": Windows error " + std::to_string(code));
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// A DACL with one entry: the current user may do anything, no one else anything.
Result<std::unique_ptr<ACL, LocalFreer>> userOnlyAcl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return privateFileError("OpenProcessToken", "", GetLastError());
  }
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<BYTE> buf(len);
  const bool ok = len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len);
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return privateFileError("GetTokenInformation", "", code);
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  PACL acl = nullptr;
  if (const DWORD rc = SetEntriesInAclW(1, &ea, nullptr, &acl); rc != ERROR_SUCCESS) {
    return privateFileError("SetEntriesInAcl", "", rc);
  }
  return std::unique_ptr<ACL, LocalFreer>(acl);
}

}  // namespace

// Qt's own create with an owner-only ACL, as the run log is made: under wine it also leaves the
// Linux file's mode owner-only, which wine reads the ACL back from.
Result<void> CreatePrivateFile(const std::string& utf8Path) {
  QFile f(QString::fromStdString(utf8Path));
  if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    return Error::New("create " + utf8Path + ": " + f.errorString().toStdString());
  }
  return {};
}

namespace {

bool isUser(PSID sid, PSID user) { return user != nullptr && EqualSid(sid, user); }

// Whether the file's ACL already lets no one but the user in (the system account and the
// administrators aside, who may always).
bool onlyUserMayOpen(const std::wstring& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<BYTE> buf(len);
  const bool ok = len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len);
  CloseHandle(token);
  if (!ok) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool only = dacl != nullptr;
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    only = allowed->Mask == 0 || isUser(sid, user) || IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
  }
  LocalFree(sd);
  return only;
}

}  // namespace

// A file that is the user's alone already is left as it is: under wine, which keeps the ACL as
// the Linux file's mode, setting it again would hand the folder's bits for group and others on.
Result<void> RestrictToUser(const std::string& utf8Path) {
  std::wstring path = widePath(utf8Path);
  if (onlyUserMayOpen(path)) return {};
  auto acl = userOnlyAcl();
  if (!acl) return acl.error().Wrap("restrict " + utf8Path);
  const DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, acl->get(), nullptr);
  if (rc != ERROR_SUCCESS) return privateFileError("restrict", utf8Path, rc);
  return {};
}

}  // namespace quibo

#endif  // _WIN32
