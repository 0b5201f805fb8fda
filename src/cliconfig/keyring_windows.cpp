// Credential Manager generic credentials. QtKeychain's Windows backend sets no user name and
// roams the entry, so the entry is written here directly: target "service:user", user-name
// field "user", local-machine persistence.
#ifdef _WIN32

#include <windows.h>
#include <wincred.h>

#include <string>

#include "cliconfig/keyring.h"
#include "clilog/format.h"

namespace quibo::cliconfig {
namespace {

// The Credential Manager refuses larger secrets.
constexpr std::size_t kMaxSecret = 2560;

// Converts in two passes, the first only measuring: "abc" gives n = 3, with no terminator counted
// because the length is passed explicitly. Empty input returns early since the system call rejects
// a length of zero.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Get, Set and Delete must all build the same target, as it is the key the entry is found by.
std::wstring Target(const std::string& service, const std::string& user) {
  return Wide(service + ":" + user);
}

// A missing entry becomes ErrNotFound so that callers can tell it from a failing store.
Error Failure(const char* what, DWORD code) {
  if (code == ERROR_NOT_FOUND) return ErrNotFound;
  return Error::New(clilog::Format("%s: windows error %d", what, static_cast<std::int64_t>(code)));
}

Result<std::string> Get(const std::string& service, const std::string& user) {
  const std::wstring target = Target(service, user);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return Failure("CredReadW", GetLastError());
  // The blob carries a length and no terminator, and must be copied before CredFree releases it.
  std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  CredFree(cred);
  return secret;
}

Result<void> Set(const std::string& service, const std::string& user, const std::string& secret) {
  // Counted in bytes: 2560 pass, 2561 are refused before the store is touched.
  if (secret.size() > kMaxSecret) {
    return Error::New(clilog::Format("secret of %d bytes exceeds the credential limit of %d",
                                     secret.size(), kMaxSecret));
  }
  // The structure holds bare pointers into these strings and into secret, so they must outlive the
  // CredWriteW call.
  std::wstring target = Target(service, user);
  std::wstring name = Wide(user);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = name.data();
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // Overwrites an existing entry of the same target and type, so no delete is needed first.
  if (!CredWriteW(&cred, 0)) return Failure("CredWriteW", GetLastError());
  return {};
}

Result<void> Delete(const std::string& service, const std::string& user) {
  const std::wstring target = Target(service, user);
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return Failure("CredDeleteW", GetLastError());
  return {};
}

}  // namespace

Keyring SystemKeyring() { return Keyring{Get, Set, Delete}; }

}  // namespace quibo::cliconfig

#endif  // _WIN32
