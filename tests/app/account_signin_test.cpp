// Signing in and out, the server probe and the control-server bar, against two fake clouds.
#include <QLineEdit>
#include <QPushButton>

#include <QJsonDocument>
#include <QJsonObject>

#include "account_fixture.h"
#include "support/keyring_session.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

// Plays whole sign-in, probe and server-bar sessions through the window and then compares Ui
// fields, stored tokens, log lines and the requests each fake cloud received. The three fixtures
// add nothing to their base and just group the tests. Work ends asynchronously, so a test waits
// with eventually for a state before it checks what follows from it. The recorded sleeps and the
// holdSleep switch are shared with the probe and are used under mu. A test that fakes a live relay
// sets relayCancel to a lambda over a local counter and clears it before returning.
struct SignInTest : AccountFixture {};

TEST_F(SignInTest, BrowserSignInReachesTheShellWithNameDeploymentsAndLatency) {
  startSignedOut();
  ASSERT_NE(find("signInCard-choose"), nullptr);
  ASSERT_NE(find("signInServerRow"), nullptr);
  saveShot("account-signin-choose-servers");

  // The sign-in is held at the returned address until the test fetches it in the browser's place,
  // which leaves time to inspect the waiting card.
  const std::string url = startHeldBrowserSignIn();
  EXPECT_EQ(ui->signInPhase, "waiting");
  ASSERT_NE(find("signInCard-waiting"), nullptr);
  saveShot("account-signin-waiting");
  EXPECT_TRUE(logged("opening browser for sign-in\u2026"));
  testsupport::ToolResult page = testsupport::BrowserGet(url);
  EXPECT_EQ(testsupport::LastAnswer(page.out).status, 200) << page.err.toStdString();

  // The sign-in itself completes first. Deployments, organisations, latency and name come from
  // separate tasks, so each gets its own wait instead of a fixed order.
  ASSERT_TRUE(eventually([&] { return ui->signedIn && ui->relayState == "idle"; }));
  ASSERT_TRUE(eventually([&] { return ui->deployments.size() == 2 && ui->orgs.size() == 2; }));
  ASSERT_TRUE(eventually([&] { return labelText("serverStatus").startsWith("Connected \u00b7 "); }))
      << labelText("serverStatus").toStdString();
  EXPECT_TRUE(labelText("serverStatus").endsWith(" ms"));
  EXPECT_TRUE(eventually([&] { return labelText("accountName") == "Dana Okafor"; }));
  EXPECT_EQ(labelText("deploymentTitle"), "North Tower Watch");
  EXPECT_EQ(ui->userEmail, "dana@example.com");
  EXPECT_FALSE(accessOf("A").empty());
  EXPECT_EQ(accessOf("B"), "");
  // The sign-in belongs to A alone: B gets no tokens and not even one request.
  EXPECT_EQ(apiB.RequestCount(), 0u);
  saveShot("account-shell-signed-in");
}

TEST_F(SignInTest, OneSavedServerShowsNoServerRow) {
  // The server list must be saved before the start, which decides whether the card gets a server
  // row.
  saveServers(1);
  startSignedOut();
  ASSERT_NE(find("signInCard-choose"), nullptr);
  EXPECT_EQ(find("signInServerRow"), nullptr);
  EXPECT_EQ(find("serverSelect"), nullptr);
  EXPECT_EQ(win->size(), QSize(1326, 720));
  EXPECT_EQ(find("chrome"), nullptr);
  saveShot("account-signin-choose-1server");
  click("pasteLink");
  saveShot("account-signin-paste-1server");
  click("backLink");
  EXPECT_EQ(ui->signInPhase, "");
  EXPECT_NE(find("signInCard-choose"), nullptr);
}

TEST_F(SignInTest, PastedCodeSignsInAndFailuresKeepTheCard) {
  startSignedOut();
  click("pasteLink");
  ASSERT_NE(find("signInCard-paste"), nullptr);
  saveShot("account-signin-paste");

  // Blanks start nothing and log nothing.
  find<QLineEdit>("pasteEntry")->setText("  \t ");
  click("pasteSignIn");
  settle();
  // The whole log is compared, so this has to come before the first real attempt, which writes
  // lines of its own.
  EXPECT_TRUE(logs.Messages().empty());
  EXPECT_EQ(apiA.RequestCount(), 0u);

  find<QLineEdit>("pasteEntry")->setText("PASTE-wrong");
  click("pasteSignIn");
  ASSERT_TRUE(eventually([&] { return loggedPrefix("paste sign-in failed: "); }));
  settle();
  ASSERT_NE(find<QLineEdit>("pasteEntry"), nullptr);
  EXPECT_EQ(find<QLineEdit>("pasteEntry")->text(), "PASTE-wrong");
  EXPECT_EQ(accessOf("A"), "");

  // The blank in front and the line break behind stand for a careless paste; the sign-in must
  // succeed in spite of them.
  find<QLineEdit>("pasteEntry")->setText(" " + QString::fromStdString(modelA.IssuePasteCode("u-1")) + "\n");
  click("pasteSignIn");
  ASSERT_TRUE(eventually([&] { return ui->signedIn; }));
  EXPECT_TRUE(logged("exchanging pasted code\u2026"));
  EXPECT_EQ(FakeCloudModel::OrgOf(accessOf("A")), "org-a");
  EXPECT_EQ(ui->signInPhase, "");
}

#ifndef _WIN32
// One sign-in with the OS credential store switched on: a private gnome-keyring session (the
// Windows build tests its Credential Manager store in the cliconfig suite).
TEST_F(SignInTest, TokensGoToTheCredentialStoreAndSignOutRemovesThem) {
  QUIBO_REQUIRE_KEYRING_SESSION();
  ScopedEnv keyring("QUIBO_NO_KEYRING", "");
  testsupport::KeyringSession& store = testsupport::KeyringSession::Shared();
  startSignedOut();
  onPasteSignIn(*ui, modelA.IssuePasteCode("u-1"));
  ASSERT_TRUE(eventually([&] { return ui->signedIn; }));
  // A null result means there is no entry at all, which is why isNull is asked here and again
  // after the sign-out.
  const QByteArray stored = store.Lookup("com.quibocast.cli", "server:A");
  ASSERT_FALSE(stored.isNull()) << "no credential-store entry for server:A";
  EXPECT_EQ(QJsonDocument::fromJson(stored).object().value("access_token").toString().toStdString(),
            accessOf("A"));
  // The tokens must be in the store instead of the file, not in both.
  EXPECT_FALSE(QFile::exists(tmp.path() + "/cfg/credentials.json"));
  // The loads started by the sign-in finish first, so none of them is still at work when the
  // removal is checked.
  ASSERT_TRUE(quiet());
  click("signOut");
  EXPECT_TRUE(store.Lookup("com.quibocast.cli", "server:A").isNull());
  EXPECT_EQ(accessOf("A"), "");
}
#endif

// A browser sign-in that finishes after another sign-in already holds the shell must not run
// the completion again: with a relay live it would reset the state word under the engine.
TEST_F(SignInTest, LateBrowserSuccessWhileSignedInOnlyStoresTokens) {
  startSignedOut();
  // Two sign-ins overlap from here: the browser one is left waiting while the pasted code
  // completes and takes the shell.
  const std::string url = startHeldBrowserSignIn();
  onPasteSignIn(*ui, modelA.IssuePasteCode("u-1"));
  ASSERT_TRUE(eventually([&] { return ui->signedIn; }));
  int stops = 0;
  // No engine runs. A set relayCancel and the state word together stand for a live relay, and
  // stops counts attempts to end it.
  ui->relayCancel = [&] { ++stops; };
  ui->relayState = "relaying";
  testsupport::ToolResult page = testsupport::BrowserGet(url);
  ASSERT_EQ(testsupport::LastAnswer(page.out).status, 200);
  // A correct late success changes nothing on screen, so the end of the tasks is the one thing to
  // wait for.
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  EXPECT_EQ(ui->relayState, "relaying");
  EXPECT_TRUE(ui->relayCancel != nullptr);
  EXPECT_EQ(stops, 0);
  // The lambda refers to the local stops and must not outlive it.
  ui->relayCancel = nullptr;
}

// A sign-in runs up to five minutes, and its screen offers the server drop-down: a sign-in to
// A that ends after the switch to B is A's, stored as A's, and does not sign B in.
TEST_F(SignInTest, SignInForAServerNoLongerActiveStoresItsTokensOnly) {
  startSignedOut();
  const std::string url = startHeldBrowserSignIn();
  auto* select = find<QComboBox>("serverSelect");
  ASSERT_NE(select, nullptr);
  // Qt sends textActivated for a user's choice, not when code changes the index, so the test emits
  // it itself.
  emit select->textActivated("B");
  settle();
  EXPECT_EQ(activeServerName(), "B");
  EXPECT_TRUE(logged("[cfg] switched control server \u2192 127.0.0.1"));
  testsupport::ToolResult page = testsupport::BrowserGet(url);
  ASSERT_EQ(testsupport::LastAnswer(page.out).status, 200);
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  EXPECT_FALSE(ui->signedIn);
  EXPECT_EQ(ui->relayState, "signedout");
  // The tokens are filed under the server the sign-in began with, although B is active when they
  // arrive.
  EXPECT_FALSE(accessOf("A").empty());
  EXPECT_EQ(accessOf("B"), "");
  EXPECT_EQ(apiB.RequestCount(), 0u);
}

TEST_F(SignInTest, SignOutRemovesEveryServersTokensUnlessARelayRuns) {
  // Stored before the start, so there are two servers' tokens for the sign-out to remove.
  storeTokens("B", modelB);
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->deployments.size() == 2; }));
  int stops = 0;
  // While relayCancel is set the sign-out is refused: a log line appears, and the sign-in and its
  // tokens stay. After it is cleared, the same button goes through.
  ui->relayCancel = [&] { ++stops; };
  click("signOut");
  EXPECT_TRUE(logged("stop the relay before signing out"));
  EXPECT_TRUE(ui->signedIn);
  EXPECT_FALSE(accessOf("A").empty());
  ui->relayCancel = nullptr;

  click("signOut");
  EXPECT_TRUE(logged("signed out"));
  EXPECT_FALSE(ui->signedIn);
  EXPECT_EQ(ui->relayState, "signedout");
  EXPECT_TRUE(ui->deployments.empty());
  EXPECT_EQ(ui->selectedDep, -1);
  EXPECT_EQ(accessOf("A"), "");
  EXPECT_EQ(accessOf("B"), "");
  ASSERT_NE(find("signInCard-choose"), nullptr);
  // Neither the refused nor the completed sign-out may stop the relay on the user's behalf.
  EXPECT_EQ(stops, 0);
}

// ---- the probe ----

struct ProbeTest : AccountFixture {};

TEST_F(ProbeTest, BacksOffWhileUnreachableThenConnects) {
  // Down until the probe has waited eight times.
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    // The number of recorded sleeps tells how often the probe has waited. It is copied under mu,
    // and the inner block frees the lock before the model answers.
    std::size_t waited = 0;
    {
      std::lock_guard lock(mu);
      waited = sleeps.size();
    }
    // The first attempt sees 0 waits and fails. The attempt after the eighth wait sees 8, gets the
    // model's answer and connects.
    if (r.path == "/me" && waited < 8) return FakeHTTPReply::Text(500, "down for maintenance");
    return modelA.Answer(r);
  });
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->connState == connConnected; }));
  std::lock_guard lock(mu);
  // The wait doubles from 1 to 16; the next would be 32 and is capped at 30. The exact list also
  // shows that no wait follows the successful attempt.
  EXPECT_EQ(sleeps, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_GT(ui->connRTT.count(), 0);
  // Nothing but the bar shows it.
  for (const std::string& m : logs.Messages()) EXPECT_EQ(m.find("[auth]"), std::string::npos) << m;
}

TEST_F(ProbeTest, ExpiredAccessTokenIsRefreshedOnce) {
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->connState == connConnected; }));
  const std::string before = accessOf("A");
  modelA.ExpireAccess();
  probeActiveServer(*ui);
  // The log line is awaited before connState, which may still read connConnected from the first
  // probe and would prove nothing by itself.
  ASSERT_TRUE(eventually([&] { return logged("[auth] refreshed expired access token for 127.0.0.1"); }));
  ASSERT_TRUE(eventually([&] { return ui->connState == connConnected; }));
  EXPECT_NE(accessOf("A"), before);
  EXPECT_TRUE(ui->signedIn);
  // The requests are not cleared in this test, so the count also shows that the start needed no
  // refresh.
  EXPECT_EQ(countPath(apiA, "/cli/token/refresh"), 1);
}

TEST_F(ProbeTest, SecondRejectionOrStaleRefreshAsksForSignIn) {
  struct Case {
    const char* name;
    bool refreshExpired;
    int wantRefreshes;
  };
  // In the first row the refresh succeeds but /me still answers 401, giving one refresh. In the
  // second the stored expiry already rules the refresh token out, so no refresh call is made.
  for (const Case c : {Case{"401 after a refresh", false, 1}, Case{"refresh token expired", true, 0}}) {
    SCOPED_TRACE(c.name);
    apiA.ClearRequests();
    apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
      if (r.path == "/me") return FakeHTTPReply::JSON(401, R"({"message":"token expired"})");
      return modelA.Answer(r);
    });
    FakeCloudModel::Pair p = modelA.Mint("u-1");
    serverapi::TokenPair pair;
    pair.AccessToken = p.access;
    pair.RefreshToken = p.refresh;
    pair.AccessTokenExpiresAt = p.access_expires;
    // Only the refresh expiry differs between the rows. The access token keeps its minted expiry,
    // so both rows start signed in and learn of the rejection from the cloud.
    pair.RefreshTokenExpiresAt = c.refreshExpired ? 1000 : p.refresh_expires;
    ASSERT_TRUE(persistTokens("A", pair));
    ui->role = "client";
    // The row before ended signed out; reading the stored tokens again brings the Ui back to a
    // signed-in start.
    ui->loadInitialState();
    if (!win->isVisible()) showWindow();
    ui->render();
    ASSERT_TRUE(ui->signedIn);
    probeActiveServer(*ui);
    ASSERT_TRUE(eventually([&] { return ui->relayState == "signedout"; }));
    EXPECT_TRUE(logged("[auth] active-server token rejected (401) \u2014 re-authentication required"));
    EXPECT_EQ(countPath(apiA, "/cli/token/refresh"), c.wantRefreshes);
    EXPECT_FALSE(ui->signedIn);
    EXPECT_NE(find("signInCard-choose"), nullptr);
  }
}

// With a relay running, a rejected sign-in must not take the shell (and its Stop) away.
TEST_F(ProbeTest, ReauthWithALiveRelayKeepsTheShell) {
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->connState == connConnected; }));
  int stops = 0;
  ui->relayCancel = [&] { ++stops; };
  ui->relayState = "relaying";
  // Access and refresh tokens both go stale, so the probe cannot renew the sign-in and has to give
  // it up.
  modelA.RevokeAll();
  probeActiveServer(*ui);
  // The wait is on signedIn because relayState must stay "relaying" here, unlike in the test above
  // where it becomes "signedout".
  ASSERT_TRUE(eventually([&] { return !ui->signedIn; }));
  EXPECT_TRUE(logged("[auth] active-server token rejected (401) \u2014 re-authentication required"));
  EXPECT_EQ(ui->relayState, "relaying");
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(find("signInCard-choose"), nullptr);
  EXPECT_NE(find("workspaceHost"), nullptr);
  ui->relayCancel = nullptr;
}

// The probe of A, waiting between attempts, must never send B's tokens to A once the switch
// to B (where the stored sign-in has expired) happened.
TEST_F(ProbeTest, SwitchCancelsTheProbeSoNoTokenReachesTheOtherServer) {
  // With both of B's tokens expired, the switch leads straight to the sign-in screen. The pair is
  // kept so that A's requests can be searched for it.
  const FakeCloudModel::Pair b = storeTokens("B", modelB, /*access_expires=*/1000, /*refresh_expires=*/1000);
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (r.path == "/me") return FakeHTTPReply::Text(503, "busy");
    return modelA.Answer(r);
  });
  {
    std::lock_guard lock(mu);
    // Set before the start, so that the probe's first wait is already held.
    holdSleep = true;
  }
  startSignedIn();
  // A recorded sleep shows that A's probe has failed once and is waiting. Switching earlier would
  // not test a probe caught between attempts.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !sleeps.empty();
  }));
  onSwitchServer(*ui, "B");
  EXPECT_EQ(ui->relayState, "signedout");
  // A's probe wakes with B active. If it went on and read the active server's tokens, B's would go
  // out to A.
  releaseSleep();
  // The search for tokens comes after the last task has ended, or a late request could be missed.
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  EXPECT_FALSE(sawToken(apiA, b.access));
  EXPECT_FALSE(sawToken(apiA, b.refresh));
}

// A probe superseded by the switch answers late; only the newer probe's state shows.
TEST_F(ProbeTest, LateAnswerOfASupersededProbeIsDropped) {
  storeTokens("B", modelB);
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    std::optional<FakeHTTPReply> reply = modelA.Answer(r);
    // Only /me is slow, and its answer is a good one: if it were not dropped, it would show A's
    // success over B's failure.
    if (reply && r.path == "/me") reply->delay = 1500ms;
    return reply;
  });
  apiB.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (r.path == "/me") return FakeHTTPReply::Text(502, "bad gateway");
    return modelB.Answer(r);
  });
  {
    std::lock_guard lock(mu);
    holdSleep = true;
  }
  startSignedIn();
  // The request must have reached A before the switch, otherwise there would be no late answer to
  // drop.
  ASSERT_TRUE(eventually([&] { return countPath(apiA, "/me") >= 1; }));
  onSwitchServer(*ui, "B");
  // Left running: B's probe, waiting to retry.
  ASSERT_TRUE(eventually([&] {
    // The task count has its own lock in the account, separate from the fixture's mu. A count of 1
    // means that A's delayed probe has finished too.
    std::lock_guard lock(ui->account->mu);
    return ui->account->running == 1;
  }));
  settle();
  EXPECT_EQ(ui->connState, connDisconnected);
  EXPECT_EQ(labelText("serverStatus"), "Disconnected \u00b7 retrying");
  // Tear-down cancels the waiting probe.
}

// ---- the server bar ----

struct ServerBarTest : AccountFixture {};

TEST_F(ServerBarTest, StatusTextsAndIdentity) {
  struct Case {
    const char* shot;
    bool signedIn;
    connStatus state;
    int rtt;
    const char* label;
  };
  // The first row shows that being signed out outweighs any connection state. A round trip of 42
  // is printed as "42 ms", while 0 means no measurement and leaves the figure out.
  const Case cases[] = {
      {"account-bar-signedout", false, connConnecting, 0, "Not signed in"},
      {"account-bar-connecting", true, connConnecting, 0, "Connecting\u2026"},
      {"account-bar-disconnected", true, connDisconnected, 0, "Disconnected \u00b7 retrying"},
      {"account-bar-connected-42", true, connConnected, 42, "Connected \u00b7 42 ms"},
      {"account-bar-connected", true, connConnected, 0, "Connected"},
  };
  ui->role = "client";
  ui->relayState = "idle";
  showWindow();
  // One server gives a plain host label and two give the drop-down; the status text must be the
  // same in both forms.
  for (int servers : {1, 2}) {
    saveServers(servers);
    for (const Case& c : cases) {
      ui->signedIn = c.signedIn;
      ui->connState = c.state;
      ui->connRTT = std::chrono::milliseconds(c.rtt);
      // The fields are set by hand with no probe behind them, so the bar has to be told to redraw.
      refreshServerBar(*ui);
      settle();
      EXPECT_EQ(labelText("serverStatus"), QString::fromUtf8(c.label)) << c.shot;
      if (servers == 1) {
        EXPECT_EQ(labelText("serverHost"), "127.0.0.1");
        EXPECT_EQ(find("serverSelect"), nullptr);
      } else {
        auto* box = find<QComboBox>("serverSelect");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->currentText(), "A");
        EXPECT_EQ(box->placeholderText(), "(Select one)");
      }
      QWidget* bar = find("serverBar");
      ASSERT_NE(bar, nullptr);
      // Five states in two forms give ten pictures, named like account-bar-connected-42-2servers.
      EXPECT_TRUE(bar->grab().save(artifactPath(QString::fromLatin1(c.shot) +
                                                QStringLiteral("-%1servers").arg(servers))));
    }
  }
}

TEST_F(ServerBarTest, SwitchIsRefusedWhileLiveAndIgnoredForTheActiveName) {
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->connState == connConnected; }));
  // The sign-in's own loads may still be under way: count from when they are done.
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  const std::size_t before = apiA.RequestCount();
  emit find<QComboBox>("serverSelect")->textActivated("A");
  settle();
  EXPECT_EQ(activeServerName(), "A");
  // An unchanged count shows that choosing the active server again starts no probe and no load.
  EXPECT_EQ(apiA.RequestCount(), before);

  // The state word alone must block the switch here, since relayCancel is not set.
  ui->relayState = "connecting";
  emit find<QComboBox>("serverSelect")->textActivated("B");
  settle();
  EXPECT_TRUE(logged("can't switch control server while the relay is live \u2014 stop the relay first"));
  EXPECT_EQ(activeServerName(), "A");
  EXPECT_EQ(find<QComboBox>("serverSelect")->currentText(), "A");
  EXPECT_EQ(ui->relayState, "connecting");
}

TEST_F(ServerBarTest, SwitchToBThenPasteThenBackToA) {
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->deployments.size() == 2; }));
  // Kept to show later that B's sign-in leaves A's token as it was and that B never receives it.
  const std::string a = accessOf("A");
  emit find<QComboBox>("serverSelect")->textActivated("B");
  settle();
  // What was loaded from A is gone as soon as the switch settles, before anyone signs in to B.
  EXPECT_EQ(ui->relayState, "signedout");
  EXPECT_TRUE(ui->deployments.empty());
  EXPECT_EQ(ui->userName, "");
  ASSERT_NE(find("signInCard-choose"), nullptr);
  saveShot("account-signin-server-b");
  onPasteSignIn(*ui, modelB.IssuePasteCode("u-1"));
  ASSERT_TRUE(eventually([&] { return ui->signedIn && ui->deployments.size() == 2; }));
  EXPECT_EQ(ui->server, apiB.BaseURL());
  EXPECT_EQ(accessOf("A"), a);
  EXPECT_FALSE(sawToken(apiB, a));

  emit find<QComboBox>("serverSelect")->textActivated("A");
  settle();
  // No new sign-in is needed on the way back, because A's tokens stayed stored. Only the
  // connection and the deployments are fetched again and need a wait.
  EXPECT_TRUE(ui->signedIn);
  EXPECT_EQ(ui->relayState, "idle");
  ASSERT_TRUE(eventually([&] { return ui->connState == connConnected && ui->deployments.size() == 2; }));
  EXPECT_FALSE(sawToken(apiA, accessOf("B")));
}

}  // namespace
}  // namespace quibo::gui::testing
