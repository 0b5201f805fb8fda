// The Windows file-system steps of the configuration: %APPDATA%, the ProgramData ownership rule
// and the replace that survives a briefly held target. No Qt here: the Windows check build
// compiles this file alone.
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cliconfig/fs_platform.h"

// Called by the name the portable code uses: windows.h, included above, must not have renamed
// the definition (its macro ReplaceFile -> ReplaceFileW).
#undef ReplaceFile

namespace quibo::cliconfig::detail {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) a variable of the process environment for the life of the object.
class ScopedWideEnv {
 public:
  ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = std::wstring(old);
    _wputenv_s(name, value != nullptr ? value : L"");
  }
  ~ScopedWideEnv() { _wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           (L"quibo-fs-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64()) + L"-" +
            std::to_wstring(++counter_));
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void Write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST(UserConfigDir, IsAppDataAsUtf8) {
  ScopedWideEnv env(L"APPDATA", L"C:\\Users\\J\u00f6rg\\AppData\\Roaming");
  Result<std::string> dir = UserConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming");
}

TEST(UserConfigDir, MissingAppDataIsAnError) {
  ScopedWideEnv env(L"APPDATA", nullptr);
  Result<std::string> dir = UserConfigDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "%AppData% is not defined");
}

// Hands a file or folder to an owner; false when the system refuses.
bool SetOwner(const fs::path& p, WELL_KNOWN_SID_TYPE who) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(who, nullptr, sid, &size)) return false;
  std::wstring name = p.wstring();
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid,
                               nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool OwnedByCurrentUser(const fs::path& p) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  HANDLE token = nullptr;
  bool same = false;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    BYTE buf[256];
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
      same = EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, owner) != FALSE;
    }
    CloseHandle(token);
  }
  LocalFree(sd);
  return same;
}

// Anyone may create files in the machine-wide folder: what a user put there is not believed.
TEST_F(TempDir, MachineFileOfAUserIsNotTrusted) {
  const fs::path file = dir_ / L"credentials.json";
  Write(file, "{}");
  ASSERT_TRUE(OwnedByCurrentUser(file)) << "a new file should belong to its creator";
  ASSERT_TRUE(OwnedByCurrentUser(dir_));
  EXPECT_FALSE(MachineFileTrusted(FromPath(file)));
  EXPECT_FALSE(MachineFileTrusted(FromPath(dir_ / L"absent" / L"config.json")));
}

TEST_F(TempDir, MachineFileIsTrustedOnlyWhenFileAndFolderBelongToAdministratorsOrSystem) {
  struct Case {
    const char* name;
    std::optional<WELL_KNOWN_SID_TYPE> folder;  // none: left to the user who created it
    std::optional<WELL_KNOWN_SID_TYPE> file;
    bool trusted;
  };
  const Case cases[] = {
      {"user folder, admins file", std::nullopt, WinBuiltinAdministratorsSid, false},
      {"admins folder, user file", WinBuiltinAdministratorsSid, std::nullopt, false},
      {"admins folder, admins file", WinBuiltinAdministratorsSid, WinBuiltinAdministratorsSid, true},
      {"system folder, admins file", WinLocalSystemSid, WinBuiltinAdministratorsSid, true},
      {"admins folder, system file", WinBuiltinAdministratorsSid, WinLocalSystemSid, true},
  };
  int i = 0;
  std::vector<std::string> unchecked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_wstring(i++);
    fs::create_directory(folder);
    const fs::path file = folder / L"config.json";
    Write(file, "{}");
    if (c.file) {
      ASSERT_TRUE(SetOwner(file, *c.file)) << GetLastError();
    }
    if (c.folder) {
      ASSERT_TRUE(SetOwner(folder, *c.folder)) << GetLastError();
    }
    // Wine accepts a new owner but keeps the creator; such a row says nothing there.
    if ((c.file && OwnedByCurrentUser(file)) || (c.folder && OwnedByCurrentUser(folder))) {
      unchecked.push_back(c.name);
      continue;
    }
    EXPECT_EQ(MachineFileTrusted(FromPath(file)), c.trusted);
  }
  if (!unchecked.empty()) {
    std::string rows;
    for (const std::string& r : unchecked) rows += "\n  " + r;
    GTEST_SKIP() << "this system keeps the creator as owner (wine does), so these rows could not "
                    "be set up:" << rows;
  }
}

TEST_F(TempDir, ReplaceFileSwapsInTheNewContent) {
  const fs::path from = dir_ / L"config.json.1.tmp";
  const fs::path to = dir_ / L"config.json";
  Write(to, "old");
  Write(from, "new");
  ASSERT_FALSE(ReplaceFile(from, to));
  EXPECT_EQ(Read(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

// A target that stays open without delete sharing cannot be replaced: after the retries the
// error is the system's own code and the new file is still there for the caller to remove.
TEST_F(TempDir, ReplaceFileReportsATargetHeldOpen) {
  const fs::path from = dir_ / L"credentials.json.2.tmp";
  const fs::path to = dir_ / L"credentials.json";
  Write(to, "old");
  Write(from, "new");
  HANDLE held = CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::error_code ec = ReplaceFile(from, to);
  CloseHandle(held);
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.category(), std::system_category());
  EXPECT_TRUE(ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_ACCESS_DENIED)
      << ec.value() << " " << ec.message();
  EXPECT_EQ(Read(to), "old");
  EXPECT_EQ(Read(from), "new");
  // Once the holder lets go the same replace goes through.
  EXPECT_FALSE(ReplaceFile(from, to));
  EXPECT_EQ(Read(to), "new");
}

}  // namespace
}  // namespace quibo::cliconfig::detail

#endif  // _WIN32
