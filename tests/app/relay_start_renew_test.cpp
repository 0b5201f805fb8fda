// Start tunnel after the access token went stale: the connection-info call renews the sign-in
// once and is made once more; a sign-in the cloud no longer takes ends on the sign-in screen; a
// renewal that could not reach the cloud is waited out and the start goes on.
#include "quibo-gui/account/account.h"
#include "relay_fixture.h"

namespace quibo::gui::testing {
namespace {

struct RelayStartRenewTest : RelayFixture {
  void SetUp() override {
    RelayFixture::SetUp();
    if (HasFatalFailure()) return;
    // The cloud model answers every route, connection info too, and checks the bearer token.
    model.SetConnectionInfo({"127.0.0.1:9", "0x0A0B0C0D", std::string(32, 'a')});
    model.Install(api);
  }

  void TearDown() override {
    if (ui && ui->account) stopAccountTasks(*ui);
    RelayFixture::TearDown();
  }

  // The relay tab of a signed-in client with one of the model's deployments chosen; with the
  // account area too, its server probe runs as in the program (started by a failure to reach
  // the cloud, clearing the card's line when the cloud answers again).
  void window(bool withAccount = false) {
    if (withAccount) installAccount(*ui);
    relayWindow("client");
    serverapi::Deployment d;
    d.ID = "dep_north_tower_01";
    d.Name = "North Tower Watch";
    ui->deployments = {d};
    ui->selectedDep = 0;
    refreshStatusPanel(*ui);
    settle();
    if (withAccount) {
      // The start-up probe, done before the test begins.
      probeActiveServer(*ui);
      ASSERT_TRUE(eventually([&] { return ui->connState == connConnected; })) << dump();
    }
  }

  int count(const std::string& path) {
    int n = 0;
    for (const FakeHTTPRequest& r : api.Requests()) n += r.path == path;
    return n;
  }
  std::string stored() {
    Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor("A");
    return t ? t->AccessToken : std::string();
  }
  std::string dump() {
    std::string out;
    for (const FakeHTTPRequest& r : api.Requests()) out += r.method + " " + r.path + "\n";
    return out + lastLines();
  }

  const std::string infoPath = "/api/deployments/dep_north_tower_01/connection-info";
};

TEST_F(RelayStartRenewTest, AStaleAccessTokenIsRenewedOnceAndTheStartGoesOn) {
  window();
  const std::string before = stored();
  model.ExpireAccess();
  api.ClearRequests();
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return clientCount() == 1 || ui->relayState != "connecting"; }))
      << dump();
  settle();
  EXPECT_EQ(ui->relayState, "relaying") << dump();
  EXPECT_EQ(count("/cli/token/refresh"), 1) << dump();
  EXPECT_EQ(count(infoPath), 2) << dump();
  EXPECT_NE(stored(), before);
  EXPECT_TRUE(ui->signedIn);
  EXPECT_TRUE(logged("[auth] refreshed expired access token for 127.0.0.1")) << dump();
  EXPECT_FALSE(loggedPrefix("connection-info failed")) << dump();
  ASSERT_EQ(clientCount(), 1);
  EXPECT_EQ(lastClient().SessionID, 0x0A0B0C0Du);
}

// The refresh token is turned down too: the card says why, and the sign-in screen shows with
// the re-authentication line; no second refresh, no third connection-info request.
TEST_F(RelayStartRenewTest, ASignInTheCloudNoLongerTakesAsksForSignIn) {
  window();
  model.RevokeAll();
  api.ClearRequests();
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return ui->relayState != "connecting"; })) << dump();
  settle();
  EXPECT_EQ(ui->relayState, "signedout") << dump();
  EXPECT_FALSE(ui->signedIn);
  EXPECT_EQ(clientCount(), 0);
  EXPECT_EQ(count("/cli/token/refresh"), 1) << dump();
  EXPECT_EQ(count(infoPath), 1) << dump();
  EXPECT_TRUE(loggedPrefix("connection-info failed: ")) << dump();
  EXPECT_TRUE(logged("[auth] active-server token rejected (401) \u2014 re-authentication required"))
      << dump();
}

// A 401 after a good refresh (the cloud takes the new token for nothing else) is the end too:
// one refresh, two requests, then the sign-in screen.
TEST_F(RelayStartRenewTest, ASecondRejectionAsksForSignIn) {
  window();
  model.ExpireAccess();
  api.SetHandler([this](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (r.path == infoPath) {
      return FakeHTTPReply::JSON(
          401, "{\"error\":{\"code\":\"unauthorized\",\"message\":\"access token expired\"}}");
    }
    return model.Answer(r);
  });
  api.ClearRequests();
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return ui->relayState != "connecting"; })) << dump();
  settle();
  EXPECT_EQ(ui->relayState, "signedout") << dump();
  EXPECT_EQ(count("/cli/token/refresh"), 1) << dump();
  EXPECT_EQ(count(infoPath), 2) << dump();
  EXPECT_EQ(clientCount(), 0);
}

// The renewal's connection drops once, and the cloud is back at once: the start waits for the
// sign-in to be renewed and then starts. It must not end idle with no word on the card (the probe
// that the drop starts renews the sign-in a moment later and clears the card's failure line).
TEST_F(RelayStartRenewTest, AStartThatMeetsADroppedRenewalWaitsForItAndStarts) {
  window(true);
  if (HasFatalFailure()) return;
  const std::string before = stored();
  model.ExpireAccess();
  model.DropRefreshes(1);
  api.ClearRequests();
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return clientCount() == 1 || ui->relayState != "connecting"; }))
      << dump();
  // What the card settles on once the probe that the drop started, too, has found the cloud.
  ASSERT_TRUE(eventually([&] { return count("/me") >= 1 && ui->connState == connConnected; }))
      << dump();
  settle();
  saveShot(QStringLiteral("relay-start-dropped-renewal"));
  EXPECT_EQ(ui->relayState, "relaying")
      << "card: " << text("statusTitle").toStdString() << " · " << text("statusSubtitle").toStdString()
      << " · " << text("statusError").toStdString() << "\n"
      << dump();
  EXPECT_EQ(clientCount(), 1) << dump();
  EXPECT_EQ(count("/cli/token/refresh"), 2) << "one dropped, one renewed\n" << dump();
  EXPECT_NE(stored(), before);
  EXPECT_TRUE(ui->signedIn);
  EXPECT_FALSE(loggedPrefix("connection-info failed")) << dump();
  if (clientCount() == 1) {
    EXPECT_EQ(lastClient().SessionID, 0x0A0B0C0Du);
  }
}

// The renewal never gets through before the start's deadline: the start ends idle, and the card
// says why, in plain words with the technical text behind it.
TEST_F(RelayStartRenewTest, ARenewalThatNeverGetsThroughEndsTheStartWithTheReason) {
  window(true);
  if (HasFatalFailure()) return;
  ui->relay->opts.connectionInfoDeadline = std::chrono::milliseconds(1500);
  model.ExpireAccess();
  model.DropRefreshes(1000);
  api.ClearRequests();
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return ui->relayState != "connecting"; })) << dump();
  settle();
  saveShot(QStringLiteral("relay-start-renewal-never-through"));
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_EQ(clientCount(), 0);
  EXPECT_GE(count("/cli/token/refresh"), 2) << "tried again before giving up\n" << dump();
  EXPECT_TRUE(ui->signedIn) << "a cloud out of reach keeps the sign-in";
  const std::string where = api.BaseURL().substr(std::string("http://").size());
  EXPECT_EQ(text("statusError").toStdString(), "Cannot reach the cloud at " + where) << dump();
  EXPECT_TRUE(loggedPrefix("connection-info failed: network error")) << dump();
}

// Cancel while the start waits for the renewal: the start ends then, and launches nothing.
TEST_F(RelayStartRenewTest, CancelEndsAStartThatWaitsForTheRenewal) {
  window();
  ui->relay->opts.connectionInfoDeadline = std::chrono::minutes(10);
  model.ExpireAccess();
  model.DropRefreshes(1000);
  api.ClearRequests();
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return loggedPrefix("connection-info: the sign-in could not be renewed"); }))
      << dump();
  EXPECT_EQ(ui->relayState, "connecting");
  EXPECT_EQ(actionLabel(), "Cancel");
  click("relayAction");
  EXPECT_EQ(ui->relayState, "idle");
  // Its deadline is ten minutes away: only the cancel ends it.
  ASSERT_TRUE(eventually([&] { return tasksIdle(); })) << "the start still waits\n" << dump();
  settle();
  EXPECT_EQ(clientCount(), 0);
  EXPECT_EQ(ui->relayState, "idle");
}

}  // namespace
}  // namespace quibo::gui::testing
