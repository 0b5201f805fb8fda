// An organisation switch is all or nothing: a re-mint that drops after the switch call is
// undone at the cloud, and when even that fails the screen says the organisation is unsure and
// reloads. Never are one organisation's deployments shown under another's name.
#include "account_fixture.h"
#include "quibo-gui/account/elided.h"

namespace quibo::gui::testing::account_org_switch_test {
namespace {

using namespace std::chrono_literals;

struct OrgSwitchTest : AccountFixture {
  // Signed in on A in Alpha, both organisations listed, the loads done.
  void alphaShown() {
    startSignedIn();
    ASSERT_TRUE(eventually([&] {
      settle();
      return ui->orgs.size() == 2 && ui->deployments.size() == 2 && tasksIdle();
    }));
    ASSERT_TRUE(quiet());
    ASSERT_EQ(labelText("orgSwitcherLabel").toStdString(), "Alpha Field Ops");
  }
  void chooseOrg(const char* id) {
    click("orgSwitcher");
    ASSERT_NE(ui->activePopup, nullptr);
    QWidget* row = ui->activePopup->findChild<QWidget*>(QString::fromLatin1("orgRow-") + id);
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    settle();
  }
  // The names of the shown deployments.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const serverapi::Deployment& d : ui->deployments) out.push_back(d.Name);
    return out;
  }
  // The switcher names the organisation whose deployments are shown (or no deployments are).
  void namesAgree() {
    const QString label = labelText("orgSwitcherLabel");
    if (ui->deployments.empty()) return;
    if (label == "Alpha Field Ops") {
      EXPECT_EQ(shown(), (std::vector<std::string>{"North Tower Watch", "Dock B Overlook"}));
    } else if (label == "Bravo Survey") {
      EXPECT_EQ(shown(), (std::vector<std::string>{"Ridge Survey"}));
    } else {
      ADD_FAILURE() << "deployments shown under " << label.toStdString();
    }
  }
  std::string lastLogWith(const std::string& prefix) {
    std::string out;
    for (const std::string& m : logs.Messages()) {
      if (m.rfind(prefix, 0) == 0) out = m;
    }
    return out;
  }
  // Every access token goes stale; the deployment load renews the sign-in, then the
  // organisation load runs too. The switcher and the list agree after each.
  void renewAndReload() {
    modelA.ExpireAccess();
    fetchDeployments(*ui);
    ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
    ASSERT_TRUE(quiet());
    namesAgree();
    fetchOrgs(*ui);
    ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
    ASSERT_TRUE(quiet());
    namesAgree();
  }
};

TEST_F(OrgSwitchTest, AReMintThatDropsIsUndoneAtTheCloud) {
  alphaShown();
  const int refreshesBefore = countPath(apiA, "/cli/token/refresh");
  modelA.DropAfterSwitch(1, "/cli/token/refresh");
  chooseOrg("org-b");
  ASSERT_TRUE(eventually([&] { return loggedPrefix("switch org: ") && tasksIdle(); }));
  ASSERT_TRUE(quiet());
  const std::string line = lastLogWith("switch org: ");
  EXPECT_EQ(line.rfind("switch org: re-mint after switch failed: network error: ", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with("; switched back to org-a")) << line;
  EXPECT_EQ(countPath(apiA, "/orgs/org-b/switch"), 1);
  EXPECT_EQ(countPath(apiA, "/orgs/org-a/switch"), 1);
  EXPECT_EQ(modelA.ActiveOrg("u-1"), "org-a") << "the cloud is back on Alpha";
  EXPECT_EQ(FakeCloudModel::OrgOf(accessOf("A")), "org-a");
  EXPECT_EQ(labelText("orgSwitcherLabel").toStdString(), "Alpha Field Ops");
  EXPECT_EQ(shown(), (std::vector<std::string>{"North Tower Watch", "Dock B Overlook"}));
  EXPECT_EQ(cliconfig::LoadContext()->TenantID, "ten-a") << "the context is unchanged";
  EXPECT_FALSE(loggedPrefix("[cfg] switched org"));

  // The next renewal brings Alpha's tokens, and Alpha's deployments under Alpha's name.
  renewAndReload();
  EXPECT_GT(countPath(apiA, "/cli/token/refresh"), refreshesBefore + 1) << "a renewal ran";
  EXPECT_EQ(FakeCloudModel::OrgOf(accessOf("A")), "org-a");
  EXPECT_EQ(labelText("orgSwitcherLabel").toStdString(), "Alpha Field Ops");
  EXPECT_EQ(shown(), (std::vector<std::string>{"North Tower Watch", "Dock B Overlook"}));
  namesAgree();
  saveShot("account-org-switch-undone");
}

TEST_F(OrgSwitchTest, ASwitchThatCanNeitherFinishNorBeUndoneSaysTheOrganisationIsUnsure) {
  alphaShown();
  {
    std::lock_guard lock(mu);
    holdSleep = true;  // the probe waits between tries until the cloud is back
  }
  // The cloud goes away right after the switch: the re-mint, the switch back and whatever
  // follows get no answer.
  modelA.DropAfterSwitch(1000);
  chooseOrg("org-b");
  ASSERT_TRUE(eventually([&] {
    settle();
    return loggedPrefix("switch org: ") && labelText("orgSwitcherLabel") == "Organisation unsure";
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !sleeps.empty();
  })) << "a probe waits for the cloud";
  settle();
  const std::string line = lastLogWith("switch org: ");
  EXPECT_EQ(line.rfind("switch org: re-mint after switch failed: ", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with("; switching back failed too")) << line;
  EXPECT_TRUE(logged("[cfg] organisation unsure after a failed switch \u2014 reloading"));
  EXPECT_TRUE(ui->deployments.empty()) << "no organisation's deployments under an unsure name";
  EXPECT_EQ(ui->selectedDep, -1);
  auto* note = dynamic_cast<elidedLabel*>(win->findChild<QLabel*>(QStringLiteral("deploymentOrgUnsure")));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->fullText(),
            "Organisation unsure after a failed switch \u2014 reloading");
  saveShot("account-org-switch-unsure");
  // A refresh while the cloud is away tries to settle it, and changes nothing.
  const auto renewalFailures = [&] {
    int n = 0;
    for (const std::string& m : logs.Messages()) n += m.rfind("[auth] token refresh failed for ", 0) == 0;
    return n;
  };
  const int failures = renewalFailures();
  click("deploymentRefresh");
  ASSERT_TRUE(eventually([&] { return renewalFailures() > failures; }));
  settle();
  EXPECT_TRUE(ui->deployments.empty());
  EXPECT_EQ(labelText("orgSwitcherLabel").toStdString(), "Organisation unsure");

  // The cloud answers again: a fresh pair says Bravo is active, and Bravo's deployments come
  // under Bravo's name.
  modelA.DropAfterSwitch(0);
  releaseSleep();
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->deployments.size() == 1 && labelText("orgSwitcherLabel") == "Bravo Survey" && tasksIdle();
  })) << lastLogWith("");
  ASSERT_TRUE(quiet());
  EXPECT_EQ(FakeCloudModel::OrgOf(accessOf("A")), "org-b");
  EXPECT_TRUE(logged("[cfg] active organisation is org-b"));
  EXPECT_EQ(win->findChild<QLabel*>(QStringLiteral("deploymentOrgUnsure")), nullptr);
  namesAgree();
  EXPECT_EQ(cliconfig::LoadContext()->TenantID, "ten-b");
  saveShot("account-org-switch-settled");
}

// Someone switches the organisation elsewhere (the web page): the next renewal brings the other
// organisation, and the switcher follows what is shown, whichever load sees it first.
TEST_F(OrgSwitchTest, ARenewalThatBringsAnotherOrganisationIsFollowed) {
  alphaShown();
  const auto switchElsewhere = [&](const std::string& org) {
    const serverapi::Client c = serverapi::New(apiA.BaseURL(), accessOf("A"));
    ASSERT_TRUE(c.SwitchOrg(serverapi::CallContext::WithTimeout(5s, Scope::NewRoot()), org));
  };

  // The deployment load renews first.
  switchElsewhere("org-b");
  modelA.ExpireAccess();
  fetchDeployments(*ui);
  ASSERT_TRUE(eventually([&] {
    settle();
    return ui->deployments.size() == 1 && tasksIdle();
  }));
  ASSERT_TRUE(quiet());
  EXPECT_EQ(FakeCloudModel::OrgOf(accessOf("A")), "org-b");
  EXPECT_EQ(shown(), (std::vector<std::string>{"Ridge Survey"}));
  EXPECT_EQ(labelText("orgSwitcherLabel").toStdString(), "Bravo Survey");
  EXPECT_TRUE(logged("[cfg] active organisation is now org-b"));
  namesAgree();

  // The organisation load renews first: the switcher says Alpha, and Bravo's list goes.
  switchElsewhere("org-a");
  modelA.ExpireAccess();
  fetchOrgs(*ui);
  ASSERT_TRUE(eventually([&] {
    settle();
    return labelText("orgSwitcherLabel") == "Alpha Field Ops" && ui->deployments.size() == 2 && tasksIdle();
  }));
  ASSERT_TRUE(quiet());
  EXPECT_TRUE(logged("[cfg] active organisation is now org-a \u2014 reloading deployments"));
  namesAgree();
  saveShot("account-org-followed");
}

}  // namespace
}  // namespace quibo::gui::testing::account_org_switch_test
