// Staying signed in: an expired access token with a good refresh token, renewed once for the
// probe and every load, and the one retry of a call the server turned down.
#include <QProcess>
#include <QTest>

#include "account_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

struct RenewTest : AccountFixture {
  // Tokens whose access token expired a minute ago; the refresh token is good for 30 days.
  void storeExpiredAccess() {
    modelA.SetAccessLifetime(-60);
    storeTokens("A", modelA);
    modelA.SetAccessLifetime(3600);
  }

  int refreshes() { return countPath(apiA, "/cli/token/refresh"); }

  std::string dump() {
    std::string out;
    for (const FakeHTTPRequest& r : apiA.Requests()) out += r.method + " " + r.path + "\n";
    for (const std::string& m : logs.Messages()) out += "log: " + m + "\n";
    return out;
  }
};

TEST_F(RenewTest, StartWithAnExpiredAccessTokenRenewsItOnceForTheProbeAndTheLoads) {
  storeExpiredAccess();
  ui->role = "client";
  ui->loadInitialState();
  ASSERT_TRUE(ui->signedIn) << "an expired access token with a good refresh token is a sign-in";
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_EQ(ui->userEmail, "dana@example.com");
  showWindow();
  startSignedInTasks(*ui, "");
  ASSERT_TRUE(quiet());
  EXPECT_EQ(ui->connState, connConnected) << dump();
  EXPECT_EQ(ui->deployments.size(), 2u) << dump();
  EXPECT_EQ(ui->orgs.size(), 2u) << dump();
  EXPECT_EQ(labelText("accountName"), "Dana Okafor") << dump();
  EXPECT_NE(find("orgSwitcher"), nullptr);
  EXPECT_EQ(labelText("deploymentTitle"), "North Tower Watch");
  EXPECT_EQ(refreshes(), 1) << "one refresh for all four tasks\n" << dump();
  EXPECT_EQ(countPath(apiA, "/cli/login/init"), 0);
  EXPECT_TRUE(logged("[auth] refreshed expired access token for 127.0.0.1"));
  EXPECT_FALSE(loggedPrefix("resolve tenant: ")) << dump();
  EXPECT_FALSE(loggedPrefix("list orgs: ")) << dump();
  EXPECT_TRUE(ui->signedIn);
  saveShot("account-renewed-at-start");
}

// Mid-session the access token goes stale: each load meets a 401, one refresh renews the
// sign-in and every load is made once more with the new token.
TEST_F(RenewTest, LoadsTurnedDownMidSessionAreRetriedAfterOneRefresh) {
  startSignedIn();
  ASSERT_TRUE(quiet());
  ASSERT_EQ(ui->connState, connConnected);
  const std::string before = accessOf("A");
  modelA.ExpireAccess();
  modelA.SetDeployments("ten-a", {{"dep_new", "New Mast", "active"}});
  ui->orgs.clear();
  ui->userName.clear();
  apiA.ClearRequests();
  fetchProfile(*ui);
  fetchDeployments(*ui);
  fetchOrgs(*ui);
  ASSERT_TRUE(quiet());
  EXPECT_EQ(refreshes(), 1) << dump();
  EXPECT_NE(accessOf("A"), before);
  EXPECT_EQ(ui->userName, "Dana Okafor") << dump();
  EXPECT_EQ(ui->orgs.size(), 2u) << dump();
  ASSERT_EQ(ui->deployments.size(), 1u) << dump();
  EXPECT_EQ(ui->deployments[0].ID, "dep_new");
  EXPECT_TRUE(ui->signedIn);
  EXPECT_FALSE(loggedPrefix("list orgs: ")) << dump();
  EXPECT_FALSE(loggedPrefix("resolve tenant: ")) << dump();
  EXPECT_FALSE(loggedPrefix("list deployments: ")) << dump();
}

// A call turned down again after the refresh, or with no refresh possible, sends the user to
// the sign-in screen as the probe does.
TEST_F(RenewTest, ASecondRejectionOfALoadAsksForSignIn) {
  struct Case {
    const char* name;
    const char* path;  // always turned down
    std::function<void(Ui&)> load;
    bool revoke;      // refresh tokens are stale too
    int wantRefreshes;
  };
  const std::vector<Case> cases = {
      {"organisations 401 after a refresh", "/api/orgs", fetchOrgs, false, 1},
      {"profile 401 after a refresh", "/me", fetchProfile, false, 1},
      {"deployments with every token stale", "", fetchDeployments, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apiA.SetHandler([&](const FakeHTTPRequest& r) { return modelA.Answer(r); });
    storeTokens("A", modelA);
    ui->role = "client";
    ui->loadInitialState();
    if (!win->isVisible()) showWindow();
    ui->render();
    startSignedInTasks(*ui, "");
    ASSERT_TRUE(quiet());
    ASSERT_TRUE(ui->signedIn);
    logs.Clear();
    apiA.ClearRequests();
    const std::string path = c.path;
    apiA.SetHandler([&, path](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
      if (!path.empty() && r.path == path) return FakeHTTPReply::JSON(401, R"({"message":"token expired"})");
      return modelA.Answer(r);
    });
    if (c.revoke) modelA.RevokeAll();
    c.load(*ui);
    ASSERT_TRUE(quiet());
    EXPECT_EQ(ui->relayState, "signedout") << dump();
    EXPECT_FALSE(ui->signedIn);
    EXPECT_TRUE(logged("[auth] active-server token rejected (401) \u2014 re-authentication required"))
        << dump();
    EXPECT_EQ(refreshes(), c.wantRefreshes) << dump();
    EXPECT_NE(find("signInCard-choose"), nullptr);
  }
}

#ifndef _WIN32
// The program itself, started the next morning: the stored access token has expired, the
// refresh token is good. It reaches the shell with one refresh and never opens a browser.
TEST_F(RenewTest, TheProgramStartsSignedInWithAnExpiredAccessToken) {
  storeExpiredAccess();
  writeFile(rolePath(), "client\n");
  const QString logPath = tmp.path() + "/xdg/quibo/quibo-gui.log";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"QT_SCALE_FACTOR", "QUIBO_GUI_PREVIEW", "QUIBO_GUI_DEBUG_LAYOUT",
                           "QUIBO_GUI_EXIT_AFTER_FIRST_PAINT"}) {
    env.remove(QString::fromLatin1(name));
  }
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // No browser can be opened: the program must not need one.
  env.insert(QStringLiteral("BROWSER"), QStringLiteral("/bin/false"));
  env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
  QProcess p;
  p.setProcessEnvironment(env);  // the fixture's configuration folders are in it
  p.setWorkingDirectory(tmp.path());
  p.start(QStringLiteral(QUIBO_GUI_EXE), {});
  ASSERT_TRUE(p.waitForStarted(10000));
  QByteArray log;
  const bool loaded = QTest::qWaitFor(
      [&] {
        QFile f(logPath);
        log = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        return p.state() == QProcess::NotRunning ||
               (log.contains("loaded 2 deployment(s)") && countPath(apiA, "/api/orgs") >= 2);
      },
      30000);
  const QByteArray err = p.readAllStandardError();
  EXPECT_EQ(p.state(), QProcess::Running) << err.toStdString();
  p.kill();
  p.waitForFinished(10000);
  ASSERT_TRUE(loaded) << log.toStdString() << dump();
  EXPECT_TRUE(log.contains("[relay] role=client \xc2\xb7 idle")) << log.toStdString();
  EXPECT_FALSE(log.contains("device sign-in required")) << log.toStdString();
  EXPECT_TRUE(log.contains("[auth] refreshed expired access token for 127.0.0.1")) << log.toStdString();
  EXPECT_FALSE(log.contains("opening browser")) << log.toStdString();
  EXPECT_EQ(refreshes(), 1) << dump();
  EXPECT_EQ(countPath(apiA, "/cli/login/init"), 0) << dump();
}
#endif

}  // namespace
}  // namespace quibo::gui::testing
