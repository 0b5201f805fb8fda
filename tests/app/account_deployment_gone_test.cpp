// A deployment the user chose that the cloud no longer lists is not replaced: nothing is chosen,
// the card says which one is gone, config.json keeps it until the user picks another, and Start
// tunnel relays nothing. Only where nothing was ever chosen is the first one taken.
#include <QLabel>

#include "account_fixture.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/relay/relay.h"

namespace quibo::gui::testing::account_deployment_gone_test {
namespace {

using testsupport::FakeDeployment;

elidedLabel* elidedIn(QWidget* w, const QString& name) {
  return w ? dynamic_cast<elidedLabel*>(w->findChild<QLabel*>(name)) : nullptr;
}

struct DeploymentGoneTest : AccountFixture {
  const std::vector<FakeDeployment> three{{"dep_north_tower_01", "North Tower Watch", "active"},
                                          {"dep_south_ridge_02", "South Ridge", "active"},
                                          {"dep_5512", "Dock B Overlook", "provisioned"}};

  std::string chosenID() {
    const serverapi::Deployment* d = selectedDeployment(*ui);
    return d ? d->ID : "<none>";
  }
  // The card's title, whole (as the label would show it given the room).
  QString title() {
    settle();
    elidedLabel* l = elidedIn(win.get(), "deploymentTitle");
    return l ? l->fullText() : QStringLiteral("<none>");
  }
  // The card's line about a gone deployment, whole, or "<none>".
  QString goneNote() {
    settle();
    elidedLabel* l = elidedIn(win.get(), "deploymentGone");
    return l ? l->fullText() : QStringLiteral("<none>");
  }
  int logCount(const std::string& line) {
    int n = 0;
    for (const std::string& m : logs.Messages()) n += m == line;
    return n;
  }
  // The program closed and started again on the same configuration folder, with the relay tab.
  void restart() {
    stopAccountTasks(*ui);
    if (ui->relay) stopRelayTasks(*ui);
    win.reset();
    ui.reset();
    settle();
    win = NewMainWindow();
    ui = std::make_unique<Ui>(app, win.get());
    installAccount(*ui, {});
    installRelay(*ui);
    ui->server = savedServer();
    ui->role = "client";
    ui->loadInitialState();
    ASSERT_TRUE(ui->signedIn);
    showWindow();
    startSignedInTasks(*ui, "");
    ASSERT_TRUE(quiet());
  }
  int connectionInfoRequests() {
    int n = 0;
    for (const FakeHTTPRequest& r : apiA.Requests()) n += r.path.ends_with("/connection-info");
    return n;
  }
  void TearDown() override {
    if (ui && ui->relay) stopRelayTasks(*ui);
    AccountFixture::TearDown();
  }
};

TEST_F(DeploymentGoneTest, AChoiceRemovedWhileTheProgramWasClosedIsNotReplaced) {
  modelA.SetDeployments("ten-a", three);
  modelA.SetConnectionInfo({"127.0.0.1:9", "0x0A0B0C0D", std::string(32, 'a')});
  installRelay(*ui);
  startSignedIn();
  ASSERT_TRUE(quiet());
  ASSERT_EQ(chosenID(), "dep_north_tower_01") << "nothing was ever chosen: the first one";
  EXPECT_EQ(goneNote(), "<none>");
  selectDeployment(*ui, 1);
  ASSERT_EQ(chosenID(), "dep_south_ridge_02");

  // Removed at the cloud while the program was closed.
  modelA.RemoveDeployment("dep_south_ridge_02");
  logs.Clear();
  apiA.ClearRequests();
  restart();
  ASSERT_EQ(ui->deployments.size(), 2u);
  EXPECT_EQ(ui->selectedDep, -1);
  EXPECT_EQ(chosenID(), "<none>");
  EXPECT_EQ(title(), "Select a deployment");
  EXPECT_EQ(labelText("deploymentShortId"), "");
  // This run never listed it, so the card calls it by its id.
  EXPECT_EQ(goneNote(), "dep_south_ridge_02 is no longer listed \u2014 choose a deployment");
  ASSERT_NE(elidedIn(win.get(), "deploymentGone"), nullptr);
  EXPECT_EQ(elidedIn(win.get(), "deploymentGone")->detail(),
            "saved deployment dep_south_ridge_02 is no longer listed");
  EXPECT_EQ(logCount("saved deployment dep_south_ridge_02 is no longer listed \u2014 choose a deployment"), 1);
  EXPECT_TRUE(logged("loaded 2 deployment(s)"));
  {
    const cliconfig::Context c = *cliconfig::LoadContext();
    EXPECT_EQ(c.Deployment, "dep_south_ridge_02") << "config.json keeps the user's choice";
    EXPECT_EQ(cliconfig::ActiveServerDeployment(c), "dep_south_ridge_02");
  }
  EXPECT_TRUE(find("deploymentSelect")->grab().save(artifactPath("account-deployment-gone-card")));

  // Start tunnel relays nothing and says why.
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_FALSE(ui->relayCancel);
  EXPECT_EQ(connectionInfoRequests(), 0);
  auto* why = find<QLabel>("statusError");
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->property("fullText").toString(), "Select a deployment first");
  saveShot("account-deployment-gone-start");

  // A reload changes nothing and says it once.
  fetchDeployments(*ui);
  ASSERT_TRUE(quiet());
  EXPECT_EQ(ui->selectedDep, -1);
  EXPECT_EQ(logCount("saved deployment dep_south_ridge_02 is no longer listed \u2014 choose a deployment"), 1);
  EXPECT_EQ(cliconfig::LoadContext()->Deployment, "dep_south_ridge_02");

  // The user's pick ends it.
  click("deploymentSelector");
  ASSERT_NE(ui->activePopup, nullptr);
  QWidget* row = ui->activePopup->findChild<QWidget*>("depRow-1");
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  settle();
  EXPECT_EQ(chosenID(), "dep_5512");
  EXPECT_EQ(goneNote(), "<none>");
  EXPECT_EQ(cliconfig::LoadContext()->Deployment, "dep_5512");
  EXPECT_EQ(cliconfig::ActiveServerDeployment(*cliconfig::LoadContext()), "dep_5512");
}

// Listed earlier in this run, the gone deployment is called by its name.
TEST_F(DeploymentGoneTest, OneThisRunListedIsCalledByItsName) {
  modelA.SetDeployments("ten-a", three);
  storeTokens("B", modelB);
  startSignedIn();
  ASSERT_TRUE(quiet());
  selectDeployment(*ui, 1);
  onSwitchServer(*ui, "B");
  ASSERT_TRUE(quiet());
  ASSERT_EQ(chosenID(), "dep_north_tower_01") << "nothing was chosen on B";
  EXPECT_EQ(goneNote(), "<none>");
  modelA.RemoveDeployment("dep_south_ridge_02");
  onSwitchServer(*ui, "A");
  ASSERT_TRUE(eventually([&] { return ui->deployments.size() == 2 && tasksIdle(); }));
  ASSERT_TRUE(quiet());
  EXPECT_EQ(chosenID(), "<none>");
  EXPECT_EQ(goneNote(), "South Ridge is no longer listed \u2014 choose a deployment");
  EXPECT_EQ(cliconfig::ActiveServerDeployment(*cliconfig::LoadContext()), "dep_south_ridge_02");
  saveShot("account-deployment-gone-by-name");
  // Back on B, whose choice is listed, nothing is said about A's.
  onSwitchServer(*ui, "B");
  ASSERT_TRUE(quiet());
  EXPECT_EQ(chosenID(), "dep_north_tower_01");
  EXPECT_EQ(goneNote(), "<none>");
}

// What a start chooses from what config.json holds.
TEST_F(DeploymentGoneTest, WhatAStartChooses) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> byServer;  // "server_deployments"
    std::string deployment;                       // "deployment"
    std::string chosen;                           // "<none>": nothing
    std::string gone;                             // the card's line, "" for none
  };
  const std::string goneLine = "dep_gone_09 is no longer listed \u2014 choose a deployment";
  const Case cases[] = {
      {"nothing ever chosen", {}, "", "dep_north_tower_01", ""},
      {"this server's choice, listed", {{"A", "dep_5512"}}, "dep_5512", "dep_5512", ""},
      {"this server's choice, gone", {{"A", "dep_gone_09"}}, "dep_gone_09", "<none>", goneLine},
      {"this server's choice gone, the last one listed", {{"A", "dep_gone_09"}, {"B", "dep_5512"}},
       "dep_5512", "<none>", goneLine},
      {"an older file's choice, listed", {}, "dep_south_ridge_02", "dep_south_ridge_02", ""},
      {"an older file's choice, gone", {}, "dep_gone_09", "<none>", goneLine},
      {"only another server's choice", {{"B", "dep_b7"}}, "dep_b7", "dep_north_tower_01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    modelA.SetDeployments("ten-a", three);
    ASSERT_TRUE(cliconfig::UpdateContext([&c](cliconfig::Context& ctx) -> Result<void> {
      ctx.OrgID = "org-a";
      ctx.TenantID = "ten-a";
      ctx.ServerDeployments = c.byServer;
      ctx.Deployment = c.deployment;
      return {};
    }));
    startSignedIn();
    ASSERT_TRUE(quiet());
    EXPECT_EQ(chosenID(), c.chosen);
    EXPECT_EQ(goneNote().toStdString(), c.gone.empty() ? "<none>" : c.gone);
    const cliconfig::Context after = *cliconfig::LoadContext();
    if (c.chosen == "<none>") {
      EXPECT_EQ(after.ServerDeployments, c.byServer) << "nothing saved over the choice";
      EXPECT_EQ(after.Deployment, c.deployment);
    } else {
      EXPECT_EQ(cliconfig::ActiveServerDeployment(after), c.chosen);
    }
  }
}

}  // namespace
}  // namespace quibo::gui::testing::account_deployment_gone_test
