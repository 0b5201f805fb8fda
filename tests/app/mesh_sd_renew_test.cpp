// The SD-card import card's cloud calls after the access token went stale: the sensor-asset list
// and the upload renew the sign-in once and are made once more; a sign-in the cloud no longer
// takes asks for a new one.
#include "mesh_sd_fixture.h"
#include "quibo-gui/account/account.h"

namespace quibo::gui::testing {
namespace {

struct MeshSDRenew : SDFixture {
  testsupport::FakeCloudModel model;

  void SetUp() override {
    SDFixture::SetUp();
    if (HasFatalFailure()) return;
    model.SeedDemo();
    model.Install(api);
    cliconfig::Context c;
    c.Servers.push_back({"A", api.BaseURL()});
    c.ActiveServer = "A";
    ASSERT_TRUE(cliconfig::SaveContext(c));
    const testsupport::FakeCloudModel::Pair p = model.Mint("u-1");
    serverapi::TokenPair pair;
    pair.AccessToken = p.access;
    pair.RefreshToken = p.refresh;
    pair.AccessTokenExpiresAt = p.access_expires;
    pair.RefreshTokenExpiresAt = p.refresh_expires;
    pair.UserID = "u-1";
    pair.Email = "dana@example.com";
    ASSERT_TRUE(persistTokens("A", pair));
    // The card reads the store as the program does.
    ui->mesh->opts.runners.loadTokens = [] {
      Result<cliconfig::Tokens> t = cliconfig::LoadTokens();
      return t ? *t : cliconfig::Tokens{};
    };
  }

  int count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const FakeHTTPRequest& r : api.Requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::string dump() {
    std::string out;
    for (const FakeHTTPRequest& r : api.Requests()) out += r.method + " " + r.path + "\n";
    for (const std::string& e : errors) out += "dialog: " + e + "\n";
    return out;
  }
  void pickOne() {
    SDCaptureSpec spec;
    spec.records = 3;
    pick(writeCapture("LOG0007.BIN", SDCaptureBytes(spec)));
  }
};

TEST_F(MeshSDRenew, TheAssetListAndTheUploadRenewAStaleTokenOnce) {
  showCard();
  model.ExpireAccess();
  pickOne();
  ASSERT_TRUE(eventually([&] { return shown("sdAssetSelect") || shown("sdAssetsError"); }))
      << dump();
  quiet();
  EXPECT_EQ(text("sdAssetsError"), "") << dump();
  ASSERT_TRUE(shown("sdAssetSelect")) << dump();
  EXPECT_EQ(count("POST", "/cli/token/refresh"), 1) << dump();
  EXPECT_EQ(count("GET", "/web/assets"), 2) << dump();

  // Stale again before the upload.
  model.ExpireAccess();
  chooseAsset(0);
  click("sdUpload");
  ASSERT_TRUE(eventually([&] { return shown("sdUploaded") || shown("sdUploadError"); })) << dump();
  quiet();
  EXPECT_EQ(text("sdUploadError"), "") << dump();
  EXPECT_TRUE(shown("sdUploaded")) << dump();
  EXPECT_EQ(count("POST", "/cli/token/refresh"), 2) << dump();
  EXPECT_EQ(count("POST", "/web/assets/ast-north/sd-import"), 2) << dump();
  ASSERT_EQ(model.SDImports().size(), 1u) << "the turned-down upload imported nothing";
  EXPECT_TRUE(ui->signedIn);
  shot("mesh_sd_renewed_upload");
}

// The refresh token is turned down too: the card says why and the user is asked to sign in.
TEST_F(MeshSDRenew, ASignInTheCloudNoLongerTakesAsksForSignIn) {
  showCard();
  model.RevokeAll();
  pickOne();
  ASSERT_TRUE(eventually([&] { return shown("sdAssetsError"); })) << dump();
  quiet();
  EXPECT_EQ(count("POST", "/cli/token/refresh"), 1) << dump();
  EXPECT_EQ(count("GET", "/web/assets"), 1) << dump();
  ASSERT_TRUE(eventually([&] { return !ui->signedIn; })) << dump();
  EXPECT_EQ(ui->relayState, "signedout");
}

}  // namespace
}  // namespace quibo::gui::testing
