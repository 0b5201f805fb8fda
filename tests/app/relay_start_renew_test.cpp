// Start tunnel after the access token went stale: the connection-info call renews the sign-in
// once and is made once more; a sign-in the cloud no longer takes ends on the sign-in screen.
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

  // The relay tab of a signed-in client with one of the model's deployments chosen.
  void window() {
    relayWindow("client");
    serverapi::Deployment d;
    d.ID = "dep_north_tower_01";
    d.Name = "North Tower Watch";
    ui->deployments = {d};
    ui->selectedDep = 0;
    refreshStatusPanel(*ui);
    settle();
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

}  // namespace
}  // namespace quibo::gui::testing
