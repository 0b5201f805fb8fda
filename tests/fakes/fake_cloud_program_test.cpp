// fake-cloud as scripts/demo runs it: the folders it seeds start a program signed in to it, and
// the relay it runs is what the connection info names.

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "serverapi/client.h"
#include "fakes/fake_cloud_process.h"

namespace quibo::testsupport {
namespace {

// Points the config code of this test process at one folder and switches the keyring off while it
// lives. The variables are process-wide and the destructor unsets them rather than restoring
// earlier values, so two of these must not overlap: the first to end would clear the other's.
class ScopedConfigDir {
 public:
  explicit ScopedConfigDir(const QString& dir) {
    qputenv("QUIBO_CONFIG_DIR", dir.toUtf8());
    qputenv("QUIBO_NO_KEYRING", "1");
  }
  ~ScopedConfigDir() {
    qunsetenv("QUIBO_CONFIG_DIR");
    qunsetenv("QUIBO_NO_KEYRING");
  }
};

TEST(FakeCloudProgram, SeededFoldersAreSignedInAndTheRelayIsTheConnectionInfos) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString a = tmp.filePath(QStringLiteral("proxy")), b = tmp.filePath(QStringLiteral("client"));
  // Declared after tmp, so it is destroyed first: the program is killed before the seeded folders
  // are removed.
  FakeCloudProcess cloud({QStringLiteral("--relay"), QStringLiteral("--video-port"), QStringLiteral("40123"),
                          QStringLiteral("--seed"), a, QStringLiteral("--seed"), b});
  // A reference to the buffer that waitFor and output append to, so the matches and failure
  // messages below see what has arrived since.
  const QByteArray& out = cloud.output();
  ASSERT_TRUE(cloud.waitFor("fake-cloud ready\n")) << out.toStdString();
  const QRegularExpressionMatch url =
      QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)")).match(QString::fromUtf8(out));
  // Capture 1 is the relay's address and capture 2 the session id as eight hex digits; both are
  // compared with the connection info below. 40123 is the --video-port given above.
  const QRegularExpressionMatch relay =
      QRegularExpression(QStringLiteral("relay on (127\\.0\\.0\\.1:\\d+), session ([0-9a-f]{8}); "
                                        "drone video to the operator's ports: 40123"))
          .match(QString::fromUtf8(out));
  ASSERT_TRUE(url.hasMatch() && relay.hasMatch()) << out.toStdString();

  std::string access;
  for (const QString& dir : {a, b}) {
    SCOPED_TRACE(dir.toStdString());
    // Ends with each pass, so the second folder is set only after the first is cleared.
    ScopedConfigDir env(dir);
    Result<cliconfig::Context> ctx = cliconfig::LoadContext();
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->ActiveServer, "Fake");
    EXPECT_EQ(cliconfig::ActiveServerURL(*ctx), url.captured(1).toStdString());
    Result<cliconfig::Tokens> tokens = cliconfig::LoadTokens();
    ASSERT_TRUE(tokens.has_value());
    EXPECT_TRUE(cliconfig::IsValid(*tokens)) << "the program starts signed in";
    EXPECT_EQ(tokens->UserEmail, "dana@example.com");
    // Taken from the first folder, compared with the second, and used again for the call after the
    // loop.
    if (access.empty()) access = tokens->AccessToken;
    EXPECT_EQ(tokens->AccessToken, access) << "one session for both, so neither makes the other stale";
  }
  Result<serverapi::ConnectionInfo> info =
      serverapi::New(url.captured(1).toStdString(), access)
          .GetConnectionInfo(serverapi::CallContext::WithTimeout(std::chrono::seconds(20)),
                             "dep_north_tower_01");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->ServerAddress, relay.captured(1).toStdString());
  EXPECT_EQ(info->SessionIDHex, relay.captured(2).toStdString());
  // 32 hex digits, a 16-byte key.
  EXPECT_EQ(info->APIKeyHex.size(), 32u);
}

// Renewals whose connection drops before the model sees them or after it answered (the old
// pair spent), and 200-character names under the demo's ids.
TEST(FakeCloudProgram, RenewalDropsAndLongNames) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath(QStringLiteral("seeded"));
  // One renewal of each kind is set to fail, and the drop is expected to be used up first, so the
  // order of the three TokenRefresh calls below matters.
  FakeCloudProcess cloud({QStringLiteral("--seed"), dir, QStringLiteral("--long-names"),
                          QStringLiteral("--drop-refresh"), QStringLiteral("1"),
                          QStringLiteral("--lose-refresh"), QStringLiteral("1")});
  const QByteArray& out = cloud.output();
  ASSERT_TRUE(cloud.waitFor("fake-cloud ready\n")) << out.toStdString();
  const QRegularExpressionMatch url =
      QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)")).match(QString::fromUtf8(out));
  ASSERT_TRUE(url.hasMatch()) << out.toStdString();
  const std::string base = url.captured(1).toStdString();

  ScopedConfigDir env(dir);
  Result<cliconfig::Context> ctx = cliconfig::LoadContext();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->ActiveServer.size(), 200u);
  Result<cliconfig::Tokens> tokens = cliconfig::LoadTokens();
  ASSERT_TRUE(tokens.has_value());
  const auto call = serverapi::CallContext::WithTimeout(std::chrono::seconds(20));
  Result<serverapi::MeResponse> me = serverapi::New(base, tokens->AccessToken).Me(call);
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(me->DisplayName.size(), 200u);
  Result<std::vector<serverapi::Org>> orgs = serverapi::New(base, tokens->AccessToken).ListOrgs(call);
  ASSERT_TRUE(orgs.has_value()) << orgs.error().Message();
  ASSERT_EQ(orgs->size(), 2u);
  for (const serverapi::Org& o : *orgs) EXPECT_EQ(o.Name.size(), 200u) << o.ID;

  // The first renewal's connection drops before the model sees it: the same token renews later.
  const serverapi::Client anon = serverapi::New(base, "");
  Result<serverapi::TokenPair> dropped = anon.TokenRefresh(call, tokens->RefreshToken);
  EXPECT_FALSE(dropped.has_value());
  // The second is answered by the model (the old pair is spent) and the answer is lost.
  Result<serverapi::TokenPair> lost = anon.TokenRefresh(call, tokens->RefreshToken);
  EXPECT_FALSE(lost.has_value());
  // The same token a third time, now with both faults used up, so an answer arrives. A 401 in it
  // shows that the second call had reached the model; had that one been dropped like the first,
  // this renewal would succeed.
  Result<serverapi::TokenPair> spent = anon.TokenRefresh(call, tokens->RefreshToken);
  ASSERT_FALSE(spent.has_value());
  EXPECT_NE(spent.error().Message().find("401"), std::string::npos) << spent.error().Message();
  EXPECT_TRUE(out.contains("renewal dropped before the model saw it") ||
              cloud.waitFor("renewal dropped before the model saw it"));
  // Waits, since the program's output comes through a pipe and may arrive after the call has
  // already failed here.
  EXPECT_TRUE(cloud.waitFor("renewal answered 200 and the answer lost")) << out.toStdString();
}

// --outage AFTER:FOR: refused for FOR seconds, then served again on the same port.
TEST(FakeCloudProgram, OutageRefusesConnectionsForAWhile) {
  // 0:3 starts the outage at once and ends it after 3 s.
  FakeCloudProcess cloud({QStringLiteral("--outage"), QStringLiteral("0:3")});
  const QByteArray& out = cloud.output();
  ASSERT_TRUE(cloud.waitFor("cloud down: connections refused for 3 s\n")) << out.toStdString();
  const QRegularExpressionMatch url =
      QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)")).match(QString::fromUtf8(out));
  ASSERT_TRUE(url.hasMatch()) << out.toStdString();
  const serverapi::Client anon = serverapi::New(url.captured(1).toStdString(), "");
  const auto call = serverapi::CallContext::WithTimeout(std::chrono::seconds(20));
  // The code is not a valid one, so this call fails in the outage and after it; the test tells the
  // two apart by whether the message says refused.
  Result<serverapi::TokenPair> down = anon.TokenExchangePaste(call, "no-such-code");
  ASSERT_FALSE(down.has_value());
  // Called for its reading: out refers to the same buffer and is current only after it.
  cloud.output();  // what it printed while the call ran
  // Unless the outage ended before the call returned (a slow machine), it was refused.
  if (!out.contains("cloud back")) {
    EXPECT_NE(down.error().Message().find("refused"), std::string::npos) << down.error().Message();
  }
  ASSERT_TRUE(cloud.waitFor("cloud back\n")) << out.toStdString();
  // Same client, so the same URL and port: an error without refused means that something is
  // listening there again.
  Result<serverapi::TokenPair> up = anon.TokenExchangePaste(call, "no-such-code");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().Message().find("refused"), std::string::npos) << up.error().Message();
}

}  // namespace
}  // namespace quibo::testsupport
