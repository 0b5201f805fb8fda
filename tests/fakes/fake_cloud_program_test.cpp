// fake-cloud as scripts/demo runs it: the folders it seeds start a program signed in to it, and
// the relay it runs is what the connection info names.

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "serverapi/client.h"
#include "support/tools.h"

namespace quibo::testsupport {
namespace {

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
  QProcess cloud;
  cloud.setProcessChannelMode(QProcess::MergedChannels);
  cloud.start(QStringLiteral(QUIBO_FAKE_CLOUD_EXE),
              {QStringLiteral("--relay"), QStringLiteral("--video-port"), QStringLiteral("40123"),
               QStringLiteral("--seed"), a, QStringLiteral("--seed"), b});
  struct Kill {
    QProcess& p;
    ~Kill() {
      p.kill();
      p.waitForFinished(10000);
    }
  } kill{cloud};
  QByteArray out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        out += cloud.readAll();
        return out.contains("fake-cloud ready\n") || cloud.state() == QProcess::NotRunning;
      },
      20000))
      << out.toStdString();
  ASSERT_TRUE(out.contains("fake-cloud ready\n")) << out.toStdString();
  const QRegularExpressionMatch url =
      QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)")).match(QString::fromUtf8(out));
  const QRegularExpressionMatch relay =
      QRegularExpression(QStringLiteral("relay on (127\\.0\\.0\\.1:\\d+), session ([0-9a-f]{8}); "
                                        "drone video to the operator's ports: 40123"))
          .match(QString::fromUtf8(out));
  ASSERT_TRUE(url.hasMatch() && relay.hasMatch()) << out.toStdString();

  std::string access;
  for (const QString& dir : {a, b}) {
    SCOPED_TRACE(dir.toStdString());
    ScopedConfigDir env(dir);
    Result<cliconfig::Context> ctx = cliconfig::LoadContext();
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->ActiveServer, "Fake");
    EXPECT_EQ(cliconfig::ActiveServerURL(*ctx), url.captured(1).toStdString());
    Result<cliconfig::Tokens> tokens = cliconfig::LoadTokens();
    ASSERT_TRUE(tokens.has_value());
    EXPECT_TRUE(cliconfig::IsValid(*tokens)) << "the program starts signed in";
    EXPECT_EQ(tokens->UserEmail, "dana@example.com");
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
  EXPECT_EQ(info->APIKeyHex.size(), 32u);
}

}  // namespace
}  // namespace quibo::testsupport
