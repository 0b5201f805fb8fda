// The token store over the real Credential Manager (wine's under the cross build): the same
// behaviour the Secret Service store is held to in keyring_real_test.cpp. The program's service
// name is mapped to a test one, so a run on a real Windows machine leaves the user's own
// sign-in alone.
#ifdef _WIN32

#include <windows.h>
#include <wincred.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <string>

#include "cliconfig/internal.h"
#include "cliconfig/keyring.h"
#include "cliconfig/tokens.h"
#include "test_env.h"

namespace quibo::cliconfig {
namespace {

using test::SampleTokens;

constexpr char kTestService[] = "com.quibocast.cli.tokentest";

std::wstring Target(const std::string& user) {
  return QString::fromStdString(std::string(kTestService) + ":" + user).toStdWString();
}

class CredentialManagerTokens : public test::ConfigDirTest {
 protected:
  CredentialManagerTokens() : test::ConfigDirTest(false) {
    SetKeyringTimeoutForTesting(kKeyringSetTimeout);
    const Keyring system = SystemKeyring();
    auto mapped = [](const std::string& service) {
      return service == kKeyringService ? std::string(kTestService) : service;
    };
    previous_ = SetKeyring(Keyring{
        [system, mapped](const std::string& s, const std::string& u) { return system.get(mapped(s), u); },
        [system, mapped](const std::string& s, const std::string& u, const std::string& secret) {
          return system.set(mapped(s), u, secret);
        },
        [system, mapped](const std::string& s, const std::string& u) { return system.del(mapped(s), u); },
    });
    Clean();
  }
  ~CredentialManagerTokens() override {
    Clean();
    SetKeyring(previous_);
  }

  void Clean() {
    for (const char* user : {"server:Prod", "server:Default", "default"}) CredDeleteW(Target(user).c_str(), CRED_TYPE_GENERIC, 0);
  }

  // The entry's secret as the Credential Manager holds it, read past our own functions; empty
  // and found false when there is none.
  struct Entry {
    bool found = false;
    std::string blob;
  };
  static Entry Raw(const std::string& user) {
    Entry e;
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(Target(user).c_str(), CRED_TYPE_GENERIC, 0, &cred)) return e;
    e.found = true;
    e.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    return e;
  }
  // An entry written past our own functions, as an older program or another tool would.
  static bool Store(const std::string& user, const std::string& secret) {
    std::wstring target = Target(user);
    std::wstring name = QString::fromStdString(user).toStdWString();
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = target.data();
    c.UserName = name.data();
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    c.CredentialBlobSize = static_cast<DWORD>(secret.size());
    c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    return CredWriteW(&c, 0) != FALSE;
  }

  Keyring previous_;
};

TEST_F(CredentialManagerTokens, SaveStoresCompactJsonAndLoadReturnsIt) {
  SaveServers({"Prod", "Lab"}, "Prod");
  const Tokens t = SampleTokens("real-access", "me@example.com");
  ASSERT_TRUE(SaveTokens(t));

  const Entry stored = Raw("server:Prod");
  ASSERT_TRUE(stored.found) << "no Credential Manager entry for server:Prod";
  EXPECT_EQ(stored.blob, *detail::EncodeTokensCompact(t));
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(stored.blob)).object().value("user_email").toString(),
            "me@example.com");
  EXPECT_FALSE(test::Exists(Path("credentials.json")));

  Result<Tokens> back = LoadTokens();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, t);

  ASSERT_TRUE(ClearTokens());
  EXPECT_FALSE(Raw("server:Prod").found);
  EXPECT_EQ(*LoadTokens(), Tokens{});
}

TEST_F(CredentialManagerTokens, LegacyEntryIsReadThenReplaced) {
  const Tokens legacy = SampleTokens("legacy");
  ASSERT_TRUE(Store("default", *detail::EncodeTokensCompact(legacy)));
  Result<Tokens> t = LoadTokens();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, legacy);

  ASSERT_TRUE(SaveTokens(SampleTokens("new")));
  EXPECT_FALSE(Raw("default").found);
  EXPECT_EQ(LoadTokens()->AccessToken, "new");
  ASSERT_TRUE(ClearTokens());
}

TEST_F(CredentialManagerTokens, CorruptEntryIsAnErrorAndTheFileIsNotUsed) {
  ASSERT_TRUE(detail::saveCredsToPaths(detail::Folders{{Dir()}, nullptr, nullptr}, "Default",
                                       "Default", SampleTokens("file")));
  ASSERT_TRUE(Store("server:Default", "{not json"));
  Result<Tokens> t = LoadTokens();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message().rfind("keychain: parse keychain blob: ", 0), 0u) << t.error().Message();
  ASSERT_TRUE(ClearTokens());
  EXPECT_FALSE(Raw("server:Default").found);
  EXPECT_FALSE(test::Exists(Path("credentials.json")));
}

}  // namespace
}  // namespace quibo::cliconfig

#endif  // _WIN32
