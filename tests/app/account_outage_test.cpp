// The cloud going away while signed in: a renewal whose connection drops keeps the sign-in, a
// refresh token the server turns down is sent once and then forgotten, any call that cannot
// reach the cloud makes the bar say so, and the account comes back by itself when the cloud does.
#include <QTest>

#include "account_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

struct OutageTest : AccountFixture {
  int refreshes() { return countPath(apiA, "/cli/token/refresh"); }

  std::string dump() {
    std::string out;
    for (const FakeHTTPRequest& r : apiA.Requests()) out += r.method + " " + r.path + "\n";
    for (const std::string& m : logs.Messages()) out += "log: " + m + "\n";
    return out;
  }

  void holdProbeSleeps(bool hold) {
    {
      std::lock_guard lock(mu);
      holdSleep = hold;
    }
    sleepCv.notify_all();
  }
  std::size_t sleepCount() {
    std::lock_guard lock(mu);
    return sleeps.size();
  }
  void startAccountTasksIfSignedIn() {
    if (ui->signedIn) startSignedInTasks(*ui, "");
  }
  // Only the probe, held in its back-off, is still running.
  bool tasksIdleButProbe() {
    std::lock_guard lock(ui->account->mu);
    return ui->account->running <= 1;
  }
};

// The refresh's connection drops before the server saw it: the sign-in stays, the bar says
// disconnected, and the renewal is made again after the probe's back-off.
TEST_F(OutageTest, ARenewalWhoseConnectionDropsKeepsTheSignIn) {
  modelA.SetAccessLifetime(-60);
  storeTokens("A", modelA);
  modelA.SetAccessLifetime(3600);
  const std::string stored = accessOf("A");
  std::atomic<bool> drop{true};
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (drop && r.path == "/cli/token/refresh") return FakeHTTPReply::Drop();
    return modelA.Answer(r);
  });
  holdProbeSleeps(true);
  ui->role = "client";
  ui->loadInitialState();
  showWindow();
  startSignedInTasks(*ui, "");
  ASSERT_TRUE(eventually([&] { return sleepCount() >= 1; })) << dump();
  settle();
  EXPECT_TRUE(ui->signedIn) << dump();
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_EQ(find("signInCard-choose"), nullptr);
  EXPECT_EQ(ui->connState, connDisconnected);
  EXPECT_EQ(labelText("serverStatus"), QStringLiteral("Disconnected · retrying"));
  EXPECT_EQ(accessOf("A"), stored) << "the sign-in is kept in the store";
  EXPECT_FALSE(logged("[auth] active-server token rejected (401) \u2014 re-authentication required"))
      << dump();
  EXPECT_GE(refreshes(), 1);
  saveShot("outage-renewal-dropped");
  // Every load has met the dropped renewal too before the network comes back.
  ASSERT_TRUE(eventually([&] { return tasksIdleButProbe(); })) << dump();
  settle();

  drop = false;  // the network is back: the probe's next try renews and loads what failed
  holdProbeSleeps(false);
  ASSERT_TRUE(eventually([&] { return ui->connState == connConnected; })) << dump();
  ASSERT_TRUE(quiet());
  EXPECT_TRUE(ui->signedIn);
  EXPECT_NE(accessOf("A"), stored);
  EXPECT_EQ(ui->deployments.size(), 2u) << dump();
  EXPECT_EQ(ui->orgs.size(), 2u) << dump();
  EXPECT_EQ(labelText("accountName"), "Dana Okafor") << dump();
}

// The server spends the refresh token but its answer is lost: the sign-in stays for now; the
// renewal made again after the back-off is turned down (the token is spent), which asks for a
// new sign-in and removes the pair.
TEST_F(OutageTest, ARenewalWhoseAnswerIsLostAfterTheTokenWasSpent) {
  modelA.SetAccessLifetime(-60);
  storeTokens("A", modelA);
  modelA.SetAccessLifetime(3600);
  std::atomic<bool> lose{true};
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    std::optional<FakeHTTPReply> answer = modelA.Answer(r);
    if (lose && r.path == "/cli/token/refresh") return FakeHTTPReply::Drop();
    return answer;
  });
  holdProbeSleeps(true);
  ui->role = "client";
  ui->loadInitialState();
  showWindow();
  startSignedInTasks(*ui, "");
  ASSERT_TRUE(eventually([&] { return sleepCount() >= 1; })) << dump();
  ASSERT_TRUE(eventually([&] { return tasksIdleButProbe(); })) << dump();
  settle();
  EXPECT_TRUE(ui->signedIn) << dump();
  EXPECT_EQ(ui->connState, connDisconnected);

  lose = false;
  holdProbeSleeps(false);
  ASSERT_TRUE(eventually([&] { return !ui->signedIn; })) << dump();
  ASSERT_TRUE(quiet());
  EXPECT_EQ(ui->relayState, "signedout");
  EXPECT_EQ(accessOf("A"), "") << "the spent pair is removed";
  EXPECT_TRUE(logged("[auth] active-server token rejected (401) \u2014 re-authentication required"));
}

// A refresh token the server turns down: one refresh request for the four start-up tasks, the
// sign-in screen, and the dead pair gone from the store so the next start sends nothing.
TEST_F(OutageTest, ARejectedRefreshTokenIsSentOnceAndForgotten) {
  storeTokens("A", modelA);
  modelA.RevokeAll();
  ui->role = "client";
  ui->loadInitialState();
  ASSERT_TRUE(ui->signedIn);
  showWindow();
  startSignedInTasks(*ui, "");
  ASSERT_TRUE(quiet());
  EXPECT_FALSE(ui->signedIn);
  EXPECT_EQ(ui->relayState, "signedout");
  EXPECT_EQ(refreshes(), 1) << dump();
  EXPECT_EQ(accessOf("A"), "") << "the dead pair is removed";
  Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor("A");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RefreshToken, "");

  // The next start: signed out, nothing sent.
  apiA.ClearRequests();
  ui->loadInitialState();
  EXPECT_FALSE(ui->signedIn);
  startAccountTasksIfSignedIn();
  ASSERT_TRUE(quiet());
  EXPECT_EQ(refreshes(), 0) << dump();
}

// Signed in and idle, the cloud stops taking connections: the next call that fails turns the bar
// to disconnected at once; when the cloud returns, the probe finds it and what failed to load
// is loaded again without a click.
TEST_F(OutageTest, ACloudOutageShowsAtOnceAndTheAccountReloadsWhenItReturns) {
  startSignedIn();
  ASSERT_TRUE(quiet());
  ASSERT_EQ(ui->connState, connConnected);
  ASSERT_EQ(ui->deployments.size(), 2u);

  holdProbeSleeps(true);
  apiA.Refuse();
  modelA.SetDeployments("ten-a", {{"dep_new", "New Mast", "active"}});
  fetchDeployments(*ui);  // the refresh button
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->connState == connDisconnected;
  })) << dump();
  EXPECT_EQ(labelText("serverStatus"), QStringLiteral("Disconnected · retrying"));
  EXPECT_TRUE(ui->signedIn);
  EXPECT_EQ(ui->deployments.size(), 2u) << "the list shown so far stays";
  saveShot("outage-cloud-down");

  ASSERT_TRUE(apiA.Return());
  holdProbeSleeps(false);
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->connState == connConnected && ui->deployments.size() == 1;
  })) << dump();
  EXPECT_EQ(ui->deployments[0].ID, "dep_new");
  EXPECT_TRUE(labelText("serverStatus").startsWith(QStringLiteral("Connected")));
}

// Started while the cloud is down: once it returns, the name, the organisations and the
// deployments are loaded without a switch or a restart.
TEST_F(OutageTest, StartedWhileTheCloudIsDownTheAccountLoadsOnceItReturns) {
  apiA.Refuse();
  holdProbeSleeps(true);
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return sleepCount() >= 1; }));
  ASSERT_TRUE(eventually([&] {
    settle();
    return tasksIdleButProbe();
  }));
  EXPECT_EQ(ui->connState, connDisconnected);
  EXPECT_TRUE(ui->deployments.empty());
  EXPECT_TRUE(ui->signedIn);

  ASSERT_TRUE(apiA.Return());
  holdProbeSleeps(false);
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->connState == connConnected && ui->deployments.size() == 2 && ui->orgs.size() == 2;
  })) << dump();
  ASSERT_TRUE(quiet());
  EXPECT_EQ(labelText("accountName"), "Dana Okafor") << dump();
  EXPECT_EQ(labelText("deploymentTitle"), "North Tower Watch");
  saveShot("outage-cloud-returned");
}

}  // namespace
}  // namespace quibo::gui::testing
