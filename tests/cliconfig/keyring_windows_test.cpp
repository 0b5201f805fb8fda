// The Credential Manager store, against the system's own CredWriteW/CredReadW/CredDeleteW (wine's
// under the cross build). No Qt here: the Windows check build compiles this file alone.
#ifdef _WIN32

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>

#include "cliconfig/keyring.h"

namespace quibo::cliconfig {
namespace {

constexpr char kService[] = "com.quibocast.cli.test";

class CredentialManager : public ::testing::Test {
 protected:
  void SetUp() override { store_ = SystemKeyring(); }
  void TearDown() override {
    for (const char* user : {"server:Prod", "server:Z\xc3\xbcrich", "server:limit", "server:gone"}) {
      (void)store_.del(kService, user);
    }
  }

  // The entry as the Credential Manager holds it, read past our own functions.
  struct Entry {
    bool found = false;
    DWORD type = 0;
    DWORD persist = 0;
    std::wstring user_name;
    std::string blob;
  };
  static Entry Raw(const wchar_t* target) {
    Entry e;
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &cred)) return e;
    e.found = true;
    e.type = cred->Type;
    e.persist = cred->Persist;
    if (cred->UserName != nullptr) e.user_name = cred->UserName;
    e.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    return e;
  }

  Keyring store_;
};

TEST_F(CredentialManager, SetStoresGenericLocalEntryUnderServiceColonUser) {
  // Secrets are JSON text, but every byte must come back as it went in.
  const std::string secret = std::string("{\"access_token\":\"a\"}\0\xff\x01", 23);
  ASSERT_TRUE(store_.set(kService, "server:Prod", secret));

  const Entry e = Raw(L"com.quibocast.cli.test:server:Prod");
  ASSERT_TRUE(e.found) << "no entry under target service:user";
  EXPECT_EQ(e.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(e.persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(e.user_name, L"server:Prod");
  EXPECT_EQ(e.blob, secret);

  Result<std::string> back = store_.get(kService, "server:Prod");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, secret);
}

TEST_F(CredentialManager, NonAsciiUserIsStoredAsUtf16) {
  ASSERT_TRUE(store_.set(kService, "server:Z\xc3\xbcrich", "s"));
  const Entry e = Raw(L"com.quibocast.cli.test:server:Z\u00fcrich");
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.user_name, L"server:Z\u00fcrich");
  EXPECT_EQ(*store_.get(kService, "server:Z\xc3\xbcrich"), "s");
}

TEST_F(CredentialManager, SecondSetReplacesTheSecret) {
  ASSERT_TRUE(store_.set(kService, "server:Prod", std::string(2000, 'a')));
  ASSERT_TRUE(store_.set(kService, "server:Prod", "short"));
  EXPECT_EQ(*store_.get(kService, "server:Prod"), "short");
}

TEST_F(CredentialManager, SecretsUpToTheLimitAreStoredLargerOnesRefused) {
  const std::string at_limit(2560, 'x');
  ASSERT_TRUE(store_.set(kService, "server:limit", at_limit));
  EXPECT_EQ(*store_.get(kService, "server:limit"), at_limit);

  Result<void> over = store_.set(kService, "server:limit", std::string(2561, 'y'));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("2561"), std::string::npos) << over.error().Message();
  // The refused write leaves the earlier secret in place.
  EXPECT_EQ(*store_.get(kService, "server:limit"), at_limit);
}

TEST_F(CredentialManager, MissingEntryIsNotFound) {
  ASSERT_TRUE(store_.set(kService, "server:gone", "s"));
  ASSERT_TRUE(store_.del(kService, "server:gone"));
  EXPECT_FALSE(Raw(L"com.quibocast.cli.test:server:gone").found);

  Result<std::string> get = store_.get(kService, "server:gone");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(ErrNotFound)) << get.error().Message();
  Result<void> del = store_.del(kService, "server:gone");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(ErrNotFound)) << del.error().Message();
}

}  // namespace
}  // namespace quibo::cliconfig

#endif  // _WIN32
