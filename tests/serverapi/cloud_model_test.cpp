// The tests' cloud model, driven through the real client: what the shell's tests rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "serverapi/client.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"

namespace quibo::serverapi {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloudAPI;
using testsupport::FakeCloudModel;
using testsupport::FakeHTTPReply;

TEST(FakeCloudDelay, ASlowAnswerDoesNotHoldOthersBack) {
  FakeCloudAPI api;
  FakeHTTPReply slow = FakeHTTPReply::JSON(200, "{}");
  // Longer than the 20 s limit of the other call, so a server that answered strictly in turn would
  // make that call fail.
  slow.delay = 60s;
  api.SetReply("GET", "/me", slow);
  api.SetReply("GET", "/api/orgs", FakeHTTPReply::JSON(200, R"({"orgs":[{"id":"o"}]})"));
  auto scope = Scope::NewRoot();
  std::atomic<bool> slow_done{false};
  std::thread t([&] {
    (void)New(api.BaseURL(), "t").Me(CallContext::WithTimeout(120s, scope));
    slow_done = true;
  });
  // Makes sure the slow request has arrived before the second one is sent; otherwise the fast call
  // might simply have come first.
  ASSERT_TRUE(api.WaitForRequests(1, 20000));
  Result<std::vector<Org>> orgs = New(api.BaseURL(), "t").ListOrgs(CallContext::WithTimeout(20s));
  // Shows that the first call was still waiting when the second finished, so the two really
  // overlapped.
  EXPECT_FALSE(slow_done.load());
  ASSERT_TRUE(orgs) << orgs.error().Message();
  EXPECT_EQ(orgs->size(), 1u);
  // Ends the slow call early, so the join does not wait out the 60 s delay.
  scope->Cancel();
  t.join();
}

TEST(FakeCloudDelay, ServerWideDelayAppliesToEveryAnswer) {
  FakeCloudAPI api;
  api.SetReply("GET", "/me", FakeHTTPReply::JSON(200, R"({"email":"x@y"})"));
  api.SetReplyDelay(300ms);
  const auto start = std::chrono::steady_clock::now();
  Result<MeResponse> me = New(api.BaseURL(), "t").Me(CallContext::WithTimeout(20s));
  ASSERT_TRUE(me);
  // Only a lower bound is checked, since a busy machine can make the answer later but never
  // earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(me->Email, "x@y");
}

class CloudModelTest : public ::testing::Test {
 protected:
  // Seeds the demo users and organisations before the model is attached to the server; the ids
  // used in the test below come from that data.
  void SetUp() override {
    model_.SeedDemo();
    model_.Install(api_);
  }
  CallContext ctx() { return CallContext::WithTimeout(20s); }
  FakeCloudAPI api_;
  FakeCloudModel model_;
};

TEST_F(CloudModelTest, SignInSwitchRefreshAndStaleTokens) {
  // Has no token: signing in and refreshing depend only on the code or refresh token in the body.
  Client anon = New(api_.BaseURL(), "");
  Result<TokenPair> pair = anon.TokenExchangePaste(ctx(), model_.IssuePasteCode("u-1"));
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->Email, "dana@example.com");
  EXPECT_EQ(FakeCloudModel::OrgOf(pair->AccessToken), "org-a");
  EXPECT_FALSE(anon.TokenExchangePaste(ctx(), "PASTE-unknown"));

  Client c = New(api_.BaseURL(), pair->AccessToken);
  Result<MeResponse> me = c.Me(ctx());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->DisplayName, "Dana Okafor");
  ASSERT_EQ(me->Memberships.size(), 2u);
  EXPECT_EQ(me->Memberships[1].TenantID, "ten-b");
  EXPECT_EQ(c.ListOrgs(ctx())->size(), 2u);
  EXPECT_EQ(c.ListDeployments(ctx(), "ten-a")->size(), 2u);

  // The switch changes the organisation on the server, but the access token in hand still names
  // "org-a". Only the next refresh gives a token for "org-b", so callers must refresh after
  // switching.
  ASSERT_TRUE(c.SwitchOrg(ctx(), "org-b"));
  EXPECT_EQ(APIStatus(c.SwitchOrg(ctx(), "org-z").error()), 403);
  Result<TokenPair> again = anon.TokenRefresh(ctx(), pair->RefreshToken);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(FakeCloudModel::OrgOf(again->AccessToken), "org-b");
  // The older pair is stale now.
  EXPECT_TRUE(IsAuth(c.Me(ctx()).error()));
  // A refresh token works once; using it again after a successful refresh gives 401.
  EXPECT_TRUE(IsAuth(anon.TokenRefresh(ctx(), pair->RefreshToken).error()));

  Client fresh = New(api_.BaseURL(), again->AccessToken);
  model_.SetTenantStatus("ten-a", 403);
  // A forced status applies to a known tenant, while an unknown one gives 404, so the two cases
  // can be told apart.
  EXPECT_EQ(APIStatus(fresh.ListDeployments(ctx(), "ten-a").error()), 403);
  EXPECT_EQ(APIStatus(fresh.ListDeployments(ctx(), "ten-nope").error()), 404);

  // Ends access tokens only, so the refresh below still works. RevokeAll further down ends the
  // refresh token as well.
  model_.ExpireAccess();
  EXPECT_TRUE(IsAuth(fresh.Me(ctx()).error()));
  Result<TokenPair> third = anon.TokenRefresh(ctx(), again->RefreshToken);
  ASSERT_TRUE(third);
  EXPECT_TRUE(New(api_.BaseURL(), third->AccessToken).Me(ctx()));
  model_.RevokeAll();
  EXPECT_TRUE(IsAuth(anon.TokenRefresh(ctx(), third->RefreshToken).error()));
}

}  // namespace
}  // namespace quibo::serverapi
