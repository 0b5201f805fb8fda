// Signed in and idle, the server probe keeps asking the cloud now and then: a cloud that goes
// away shows on the server bar and the path strip within one period although nothing else is
// sent, the account is loaded again once it is back, and the checks send nothing but the
// profile request (one renewal per expired access token, no token in the log).
#include <QAbstractItemView>
#include <QComboBox>
#include <QPointer>
#include <QTest>

#include "account_fixture.h"
#include "quibo-gui/relay/relay.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

// The probe's 30 s period becomes 600 ms; its back-off is the fixture's sleeper.
constexpr int kDivisor = 50;

struct IdleProbeTest : AccountFixture {
  std::vector<connStatus> barStates;  // connState at every change the probe applied

  void SetUp() override {
    AccountFixture::SetUp();
    if (HasFatalFailure()) return;
    ui->account->opts.timeDivisor = kDivisor;
    installRelay(*ui);
    UiHooks::Task strip = ui->hooks.refreshPathStrip;
    ui->hooks.refreshPathStrip = [this, strip](Ui& u) {
      barStates.push_back(u.connState);
      if (strip) strip(u);
    };
  }

  void holdProbeSleeps(bool hold) {
    {
      std::lock_guard lock(mu);
      holdSleep = hold;
    }
    sleepCv.notify_all();
  }

  std::string dump() {
    std::string out;
    for (const FakeHTTPRequest& r : apiA.Requests()) out += r.method + " " + r.path + "\n";
    for (const std::string& m : logs.Messages()) out += "log: " + m + "\n";
    return out;
  }

  // Waits until the probe has sent n more profile requests than now, with the window running.
  bool moreChecks(int n) {
    const int want = countPath(apiA, "/me") + n;
    return eventually([&] {
      settle();
      return countPath(apiA, "/me") >= want;
    });
  }

  int refreshes() { return countPath(apiA, "/cli/token/refresh"); }

  // Every token the store held at some point must be absent from every log line.
  void expectNoTokenLogged(const std::vector<std::string>& tokens) {
    for (const std::string& m : logs.Messages()) {
      for (const std::string& t : tokens) {
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(m.find(t), std::string::npos) << "token in the log: " << m;
      }
    }
  }
};

// The cloud goes away while nobody does anything: the next check finds it and the bar and the
// strip say so; when it is back the profile and the deployments are loaded again by themselves.
TEST_F(IdleProbeTest, AnIdleOutageShowsWithinAPeriodAndTheAccountReloadsAfterIt) {
  startSignedIn();
  ASSERT_TRUE(quiet());
  ASSERT_EQ(ui->connState, connConnected) << dump();
  ASSERT_EQ(ui->deployments.size(), 2u);
  ASSERT_EQ(labelText("accountName"), "Dana Okafor");
  EXPECT_TRUE(labelText("pathCaption").startsWith(QStringLiteral("Cloud connected"))) << dump();

  holdProbeSleeps(true);  // the back-off waits for the test
  apiA.Refuse();
  // What changes at the cloud meanwhile comes to the screen only by a reload.
  modelA.SetDeployments("ten-a", {{"dep_new", "New Mast", "active"}});
  modelA.SetDisplayName("u-1", "Dana Okafor-Lindqvist");
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->connState == connDisconnected;
  })) << dump();
  EXPECT_EQ(labelText("serverStatus"), QStringLiteral("Disconnected · retrying"));
  EXPECT_FALSE(labelText("pathCaption").startsWith(QStringLiteral("Cloud connected")));
  EXPECT_TRUE(ui->signedIn);
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_EQ(ui->deployments.size(), 2u) << "the list shown so far stays";
  saveShot("idle-probe-outage");

  ASSERT_TRUE(apiA.Return());
  holdProbeSleeps(false);
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->connState == connConnected && ui->deployments.size() == 1 &&
           ui->userName == "Dana Okafor-Lindqvist";
  })) << dump();
  EXPECT_EQ(ui->deployments[0].ID, "dep_new");
  EXPECT_EQ(labelText("accountName"), "Dana Okafor-Lindqvist");
  EXPECT_TRUE(labelText("serverStatus").startsWith(QStringLiteral("Connected · "))) << dump();
  EXPECT_TRUE(labelText("pathCaption").startsWith(QStringLiteral("Cloud connected")));
  EXPECT_TRUE(ui->signedIn);
  saveShot("idle-probe-back");
}

// Checks while connected keep the bar connected (no "Connecting…" in between), send only the
// profile request, and renew the sign-in once per expired access token, never logging a token.
TEST_F(IdleProbeTest, PeriodicChecksSendOnlyTheProfileAndRenewOncePerExpiry) {
  modelA.SetAccessLifetime(-60);
  const FakeCloudModel::Pair first = storeTokens("A", modelA);
  modelA.SetAccessLifetime(3600);
  ui->role = "client";
  ui->loadInitialState();
  showWindow();
  startSignedInTasks(*ui, "");
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->connState == connConnected && ui->deployments.size() == 2 && tasksIdle();
  })) << dump();
  EXPECT_EQ(refreshes(), 1) << dump();
  std::vector<std::string> tokens{first.access, first.refresh, accessOf("A")};
  if (Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor("A")) tokens.push_back(t->RefreshToken);

  apiA.ClearRequests();
  barStates.clear();
  ASSERT_TRUE(moreChecks(3)) << dump();
  for (const FakeHTTPRequest& r : apiA.Requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET /me") << "an idle check sends only the profile request";
  }
  EXPECT_EQ(refreshes(), 0);
  for (connStatus s : barStates) EXPECT_EQ(s, connConnected) << "the bar stays connected between checks";

  // The access token expires at the cloud: the next check renews it, once.
  modelA.ExpireAccess();
  ASSERT_TRUE(eventually([&] {
    settle();
    return refreshes() == 1;
  })) << dump();
  ASSERT_TRUE(moreChecks(3)) << dump();
  EXPECT_EQ(refreshes(), 1) << dump();
  EXPECT_TRUE(ui->signedIn);
  EXPECT_EQ(ui->connState, connConnected);
  tokens.push_back(accessOf("A"));
  if (Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor("A")) tokens.push_back(t->RefreshToken);
  EXPECT_TRUE(logged("[auth] refreshed expired access token for 127.0.0.1"));
  expectNoTokenLogged(tokens);
  saveShot("idle-probe-checks");
}

// A check that finds the server as before leaves the bar in place: the server list the user has
// opened stays open, and the status shows the new time.
TEST_F(IdleProbeTest, AChecksResultKeepsAnOpenServerListOpen) {
  startSignedIn();
  ASSERT_TRUE(quiet());
  ASSERT_EQ(ui->connState, connConnected);
  QPointer<QComboBox> box = find<QComboBox>("serverSelect");
  ASSERT_NE(box, nullptr);
  box->showPopup();
  settle();
  ASSERT_TRUE(box->view()->isVisible());
  ASSERT_TRUE(moreChecks(3)) << dump();
  ASSERT_TRUE(quiet());
  ASSERT_FALSE(box.isNull()) << "the bar was rebuilt under the open list";
  EXPECT_TRUE(box->view()->isVisible());
  EXPECT_TRUE(labelText("serverStatus").startsWith(QStringLiteral("Connected · ")));
  saveShot("idle-probe-open-list");
  box->hidePopup();
}

// The checks belong to the account on screen: after a sign-out nothing more goes to the server,
// and after a switch the checks go to the new server only.
TEST_F(IdleProbeTest, ChecksFollowSignOutAndServerSwitch) {
  struct Case {
    const char* name;
    bool toB;  // switch to B, signed in there; else sign out
  };
  for (const Case c : {Case{"sign-out", false}, Case{"switch to B", true}}) {
    SCOPED_TRACE(c.name);
    saveServers(2);
    ui->server = savedServer();
    storeTokens("A", modelA);
    if (c.toB) storeTokens("B", modelB);
    ui->role = "client";
    ui->loadInitialState();
    if (!win->isVisible()) showWindow();
    ui->render();
    startSignedInTasks(*ui, "");
    ASSERT_TRUE(moreChecks(2)) << dump();
    if (c.toB) {
      onSwitchServer(*ui, "B");
    } else {
      onSignOut(*ui);
    }
    ASSERT_TRUE(quiet());
    apiA.ClearRequests();
    apiB.ClearRequests();
    // Several periods pass.
    QTest::qWait(3 * 30000 / kDivisor);
    ASSERT_TRUE(quiet());
    EXPECT_EQ(apiA.RequestCount(), 0u) << dump();
    EXPECT_EQ(ui->signedIn, c.toB);
    if (c.toB) {
      EXPECT_GE(countPath(apiB, "/me"), 1) << "B is checked now";
      EXPECT_EQ(ui->connState, connConnected);
      onSignOut(*ui);
      ASSERT_TRUE(quiet());
      saveServers(2);  // A active again for the next case
    }
  }
}

}  // namespace
}  // namespace quibo::gui::testing
