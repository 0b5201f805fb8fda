// The token store against a real gnome-keyring in a private D-Bus session. Linux only: the
// Windows store is tested in keyring_windows_test.cpp.
#ifndef _WIN32
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "cliconfig/internal.h"
#include "cliconfig/keyring.h"
#include "cliconfig/tokens.h"
#include "support/keyring_session.h"
#include "test_env.h"

namespace quibo::cliconfig {
namespace {

using test::SampleTokens;

class RealKeyring : public test::ConfigDirTest {
 protected:
  RealKeyring() : test::ConfigDirTest(false) {
    // Real D-Bus round trips: keep the production limit.
    SetKeyringTimeoutForTesting(kKeyringSetTimeout);
    previous_ = SetKeyring(SystemKeyring());
  }
  ~RealKeyring() override { SetKeyring(previous_); }

  testsupport::KeyringSession& Session() { return testsupport::KeyringSession::Shared(); }
  QByteArray Lookup(const std::string& user) {
    return Session().Lookup(kKeyringService, QString::fromStdString(user));
  }

  Keyring previous_;
};

TEST_F(RealKeyring, SaveStoresCompactJsonAndLoadReturnsIt) {
  QUIBO_REQUIRE_KEYRING_SESSION();
  SaveServers({"Prod", "Lab"}, "Prod");
  const Tokens t = SampleTokens("real-access", "me@example.com");
  ASSERT_TRUE(SaveTokens(t));

  const QByteArray stored = Lookup("server:Prod");
  ASSERT_FALSE(stored.isNull()) << "secret-tool found no entry";
  EXPECT_EQ(stored.toStdString(), *detail::EncodeTokensCompact(t));
  EXPECT_EQ(QJsonDocument::fromJson(stored).object().value("user_email").toString(), "me@example.com");
  EXPECT_FALSE(test::Exists(Path("credentials.json")));
  // Found by the attributes QtKeychain gives libsecret ("server", "user") in its own schema.
  const QByteArray all = Session().SecretTool({"search", "--all", "server", kKeyringService}).out;
  EXPECT_TRUE(all.contains("schema = org.qt.keychain")) << all.toStdString();

  Result<Tokens> back = LoadTokens();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, t);

  ASSERT_TRUE(ClearTokens());
  EXPECT_TRUE(Lookup("server:Prod").isNull());
  EXPECT_EQ(*LoadTokens(), Tokens{});
}

TEST_F(RealKeyring, NotFoundIsDistinct) {
  QUIBO_REQUIRE_KEYRING_SESSION();
  Result<std::string> r = WithKeyringTimeout(
      [] { return keyringGet(kKeyringService, "server:never-stored"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound)) << r.error().Message();
  Result<void> d = WithKeyringTimeout(
      [] { return keyringDelete(kKeyringService, "server:never-stored"); });
  EXPECT_TRUE(d || d.error().Is(ErrNotFound)) << d.error().Message();
}

TEST_F(RealKeyring, LegacyEntryIsReadThenReplaced) {
  QUIBO_REQUIRE_KEYRING_SESSION();
  const Tokens legacy = SampleTokens("legacy");
  ASSERT_TRUE(Session().Store(kKeyringService, "default",
                              QByteArray::fromStdString(*detail::EncodeTokensCompact(legacy))));
  Result<Tokens> t = LoadTokens();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, legacy);

  ASSERT_TRUE(SaveTokens(SampleTokens("new")));
  EXPECT_TRUE(Lookup("default").isNull());
  EXPECT_EQ(LoadTokens()->AccessToken, "new");
  ASSERT_TRUE(ClearTokens());
}

TEST_F(RealKeyring, CorruptEntryIsAnErrorAndTheFileIsNotUsed) {
  QUIBO_REQUIRE_KEYRING_SESSION();
  ASSERT_TRUE(detail::saveCredsToPaths(detail::Folders{{Dir()}, nullptr, nullptr}, "Default",
                                       "Default", SampleTokens("file")));
  ASSERT_TRUE(Session().Store(kKeyringService, "server:Default", "{not json"));
  Result<Tokens> t = LoadTokens();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message().rfind("keychain: parse keychain blob: ", 0), 0u) << t.error().Message();
  ASSERT_TRUE(ClearTokens());
  EXPECT_TRUE(Lookup("server:Default").isNull());
  EXPECT_FALSE(test::Exists(Path("credentials.json")));
}

}  // namespace
}  // namespace quibo::cliconfig

#endif  // !_WIN32
