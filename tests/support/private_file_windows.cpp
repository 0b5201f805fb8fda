/*
 * Reads a file's DACL and gathers the SIDs of allow entries that belong to neither the current
 * user, the system account nor the administrators. Each such SID is turned into text and joined to
 * the answer. A DACL that cannot be read also gives text, so the failure does not pass for a
 * private file.
 */
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <QString>

#include "support/private_file.h"

namespace quibo::testsupport {
namespace {

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  // The placeholder keeps the caller's list non-empty when a SID has no text form.
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string out = QString::fromWCharArray(text).toStdString();
  LocalFree(text);
  return out;
}

bool IsCurrentUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TokenUser puts the SID behind the struct that points to it, so the buffer must be larger than
  // TOKEN_USER.
  alignas(TOKEN_USER) BYTE buf[256];
  DWORD len = 0;
  const bool same = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
  CloseHandle(token);
  return same;
}

}  // namespace

std::string OthersWithAccess(const std::string& utf8Path) {
  const std::wstring path = QString::fromStdString(utf8Path).toStdWString();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "cannot read the ACL of " + utf8Path + ": error " + std::to_string(rc);
  std::string others;
  // A null DACL grants everyone access, whereas one with no entries grants nobody and leaves the
  // list empty.
  if (dacl == nullptr) {
    others = "everyone (no DACL)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The SID lies inline in the entry, beginning at this field.
      PSID sid = &allowed->SidStart;
      // The system account and the administrators may always get in (root's counterparts);
      // anyone else is one too many.
      if (allowed->Mask == 0 || IsCurrentUser(sid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
          IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
        continue;
      }
      if (!others.empty()) others += ", ";
      others += SidText(sid);
    }
  }
  // The DACL points into this descriptor, so it is freed only after the walk.
  LocalFree(sd);
  return others;
}

}  // namespace quibo::testsupport

#endif  // _WIN32
