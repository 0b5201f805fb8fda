// Changing config.json from several threads, and loading the tokens of a named server.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cliconfig/context.h"
#include "cliconfig/internal.h"
#include "cliconfig/tokens.h"
#include "support/fake_keyring.h"
#include "test_env.h"

namespace quibo::cliconfig {
namespace {

using test::ReadFile;
using test::SampleTokens;

class UpdateContextTest : public test::ConfigDirTest {};

// Each thread changes its own field many times; a load-modify-save without one lock lets one
// thread's save carry an older copy of the other's field and undo its change.
TEST_F(UpdateContextTest, ConcurrentChangesAreNeverLost) {
  SaveServers({"A"}, "A");
  constexpr int kRounds = 60;
  auto bump = [](int id) {
    for (int i = 0; i < kRounds; ++i) {
      Result<Context> r = UpdateContext([id](Context& c) -> Result<void> {
        if (id == 0) {
          c.RTPSinkPort += 1;
        } else {
          c.Deployment = std::to_string(std::atoi(c.Deployment.c_str()) + 1);
        }
        return {};
      });
      ASSERT_TRUE(r) << r.error().Message();
    }
  };
  std::thread a(bump, 0), b(bump, 1);
  // A plain save of the GUI thread meanwhile takes the same lock.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(UpdateContext([](Context& c) -> Result<void> {
      c.TeamID = "team";
      return {};
    }));
  }
  a.join();
  b.join();
  Result<Context> c = LoadContext();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RTPSinkPort, kRounds);
  EXPECT_EQ(c->Deployment, std::to_string(kRounds));
  EXPECT_EQ(c->TeamID, "team");
}

TEST_F(UpdateContextTest, FailedChangeWritesNothing) {
  SaveServers({"A", "B"}, "A");
  const std::string before = ReadFile(Path("config.json"));
  Result<Context> r = UpdateContext([](Context& c) -> Result<void> {
    c.TenantID = "half-done";
    return Error::New("refused");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_EQ(ReadFile(Path("config.json")), before);

  Result<void> s = SetActiveServer("C");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no configured server named \"C\"");
  EXPECT_EQ(ReadFile(Path("config.json")), before);
  ASSERT_TRUE(SetActiveServer("B"));
  EXPECT_EQ(LoadContext()->ActiveServer, "B");
}

TEST_F(UpdateContextTest, UnreadableContextIsNotOverwritten) {
  std::filesystem::create_directories(Dir());
  test::WriteFile(Path("config.json"), "{not json");
  Result<Context> r = UpdateContext([](Context& c) -> Result<void> {
    c.Deployment = "x";
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("parse config.json: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(ReadFile(Path("config.json")), "{not json");
}

TEST_F(UpdateContextTest, UserConfigDirIsThePlatformFolder) {
#ifdef _WIN32
  const char* var = "APPDATA";
#else
  const char* var = "XDG_CONFIG_HOME";
#endif
  test::ScopedEnv env(var, dir_.path().toStdString() + "/user");
  Result<std::string> d = UserConfigDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dir_.path().toStdString() + "/user");
}

class TokensForTest : public test::ConfigDirTest {};

TEST_F(TokensForTest, EachNameItsOwnRecordFromTheFile) {
  SaveServers({"A", "B"}, "A");
  ASSERT_TRUE(SaveTokensFor("A", SampleTokens("ta")));
  ASSERT_TRUE(SaveTokensFor("B", SampleTokens("tb")));
  EXPECT_EQ(LoadTokensFor("A")->AccessToken, "ta");
  EXPECT_EQ(LoadTokensFor("B")->AccessToken, "tb");
  EXPECT_EQ(LoadTokensFor("C")->AccessToken, "");
  EXPECT_EQ(LoadTokens()->AccessToken, "ta");
}

class TokensForKeyringTest : public test::ConfigDirTest {
 protected:
  TokensForKeyringTest() : test::ConfigDirTest(false) { fake_.Install(); }
  testsupport::FakeKeyring fake_;
};

// The older one-server entry belongs to the active server only: another server's load must
// not hand it out (it would be sent to that other server).
TEST_F(TokensForKeyringTest, LegacyEntryOnlyForTheActiveServer) {
  SaveServers({"A", "B"}, "A");
  fake_.Put("default", *detail::EncodeTokensCompact(SampleTokens("legacy")));
  fake_.Put("server:B", *detail::EncodeTokensCompact(Tokens{}));
  EXPECT_EQ(LoadTokensFor("A")->AccessToken, "legacy");
  EXPECT_EQ(LoadTokensFor("B")->AccessToken, "");
  ASSERT_TRUE(SetActiveServer("B"));
  EXPECT_EQ(LoadTokensFor("B")->AccessToken, "legacy");
  EXPECT_EQ(LoadTokensFor("A")->AccessToken, "");
}

}  // namespace
}  // namespace quibo::cliconfig
