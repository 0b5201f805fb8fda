// The deployment card: tenant resolution, the list, the selection and its pop-up.
#include "account_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDeployment;

// Each load is started by hand and judged by the captured log lines and the recorded requests, so
// a test can tell a new load from an earlier one.
struct DeploymentTest : AccountFixture {
  void loadAndWait(std::size_t n) {
    // Counted before the fetch because lines of earlier loads stay in the log: on a second call
    // one "loaded " line is already there, and the wait must see two.
    const int before = loads();
    fetchDeployments(*ui);
    ASSERT_TRUE(eventually([&] { return loads() > before && tasksIdle(); }))
        << (logs.Messages().empty() ? "" : logs.Messages().back());
    // Idle tasks may still have posted results waiting for this thread; they are applied here,
    // before the size is checked.
    settle();
    ASSERT_EQ(ui->deployments.size(), n);
  }
  int loads() {
    int n = 0;
    // rfind with position 0 matches only at the start of the line, so "loaded 2 deployment(s)"
    // adds 1 and a line with the word further on adds 0.
    for (const std::string& m : logs.Messages()) n += m.rfind("loaded ", 0) == 0;
    return n;
  }
  std::vector<std::string> paths(const FakeCloudAPI& api) {
    std::vector<std::string> out;
    for (const FakeHTTPRequest& r : api.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(DeploymentTest, CardStatesAndTheKeptSelection) {
  storeTokens("A", modelA);
  signedIn();
  showWindow();
  EXPECT_EQ(labelText("deploymentTitle"), "No deployments \u2014 refresh");
  EXPECT_EQ(labelText("deploymentShortId"), "");
  EXPECT_TRUE(find("deploymentSelect")->grab().save(artifactPath("account-deployments-none")));

  loadAndWait(2);
  EXPECT_TRUE(logged("loaded 2 deployment(s)"));
  // With no choice saved yet, the first load picks the first entry.
  EXPECT_EQ(ui->selectedDep, 0);
  EXPECT_EQ(labelText("deploymentTitle"), "North Tower Watch");
  // The short id is the first eight characters and an ellipsis: "dep_north_tower_01" is cut to
  // "dep_nort…", while "dep_5512" below has exactly eight and is shown whole.
  EXPECT_EQ(labelText("deploymentShortId"), "dep_nort\u2026");
  EXPECT_TRUE(find("deploymentSelect")->grab().save(artifactPath("account-deployments-list")));

  selectDeployment(*ui, 1);
  settle();
  EXPECT_EQ(labelText("deploymentTitle"), "Dock B Overlook");
  EXPECT_EQ(labelText("deploymentShortId"), "dep_5512");
  EXPECT_EQ(cliconfig::LoadContext()->Deployment, "dep_5512");
  EXPECT_TRUE(find("deploymentSelect")->grab().save(artifactPath("account-deployments-selected")));

  // A reload in another order keeps the deployment chosen, not its position.
  modelA.SetDeployments("ten-a", {{"dep_5512", "Dock B Overlook", "provisioned"},
                                  {"dep_north_tower_01", "North Tower Watch", "active"},
                                  {"dep_new", "New Mast", "active"}});
  loadAndWait(3);
  // The chosen "dep_5512" moved from index 1 to 0; keeping the index would have selected
  // "dep_north_tower_01".
  EXPECT_EQ(ui->selectedDep, 0);
  ASSERT_NE(selectedDeployment(*ui), nullptr);
  EXPECT_EQ(selectedDeployment(*ui)->ID, "dep_5512");

  // Gone: nothing is selected, and no automatic choice replaces it.
  modelA.SetDeployments("ten-a", {{"dep_north_tower_01", "North Tower Watch", "active"}});
  loadAndWait(1);
  // -1 stands for no selection. The list still has one entry, so the title asks for a choice
  // instead of saying that there are none.
  EXPECT_EQ(ui->selectedDep, -1);
  EXPECT_EQ(selectedDeployment(*ui), nullptr);
  EXPECT_EQ(labelText("deploymentTitle"), "Select a deployment");
  EXPECT_EQ(labelText("deploymentShortId"), "");
  EXPECT_TRUE(find("deploymentSelect")->grab().save(artifactPath("account-deployments-gone")));

  // Back again: chosen again.
  modelA.SetDeployments("ten-a", {{"dep_north_tower_01", "North Tower Watch", "active"},
                                  {"dep_5512", "Dock B Overlook", "provisioned"}});
  loadAndWait(2);
  // The chosen ID outlived the load that lacked it, so it is matched again, now at index 1.
  EXPECT_EQ(ui->selectedDep, 1);
}

TEST_F(DeploymentTest, PopupListChoosesAndAnEmptyListReloadsInstead) {
  storeTokens("A", modelA);
  signedIn();
  showWindow();
  const std::size_t before = apiA.RequestCount();
  click("deploymentSelector");
  // The click on an empty list starts a load and opens no menu; the second click, with two entries
  // loaded, opens it.
  EXPECT_TRUE(ui->activePopup.isNull());
  ASSERT_TRUE(eventually([&] { return ui->deployments.size() == 2 && tasksIdle(); }));
  EXPECT_GT(apiA.RequestCount(), before);
  settle();

  click("deploymentSelector");
  ASSERT_NE(ui->activePopup, nullptr);
  EXPECT_EQ(ui->activePopup->objectName(), "deploymentMenu");
  EXPECT_TRUE(ui->activePopup->windowFlags() & Qt::Popup);
  EXPECT_TRUE(ui->activePopup->grab().save(artifactPath("account-deployment-menu")));
  QWidget* row = ui->activePopup->findChild<QWidget*>("depRow-1");
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  settle();
  EXPECT_EQ(ui->selectedDep, 1);
  EXPECT_EQ(ui->selectedDepID, "dep_5512");
  // A closed pop-up may be already deleted or only hidden; both count.
  EXPECT_TRUE(ui->activePopup.isNull() || !ui->activePopup->isVisible());
  EXPECT_EQ(cliconfig::LoadContext()->Deployment, "dep_5512");
  saveShot("account-shell-dock-b");
}

TEST_F(DeploymentTest, TenantResolution) {
  storeTokens("A", modelA);  // the token names org-a
  signedIn();
  showWindow();
  // A saved tenant of the token's organisation is used without asking the profile.
  ASSERT_TRUE(cliconfig::UpdateContext([](cliconfig::Context& c) -> Result<void> {
    c.OrgID = "org-a";
    c.TenantID = "ten-a";
    return {};
  }));
  loadAndWait(2);
  // The whole request list is compared, so an extra "GET /me" would fail here.
  EXPECT_EQ(paths(apiA), (std::vector<std::string>{"GET /tenants/ten-a/deployments"}));

  // A saved tenant of another organisation goes to the profile, which saves the match.
  apiA.ClearRequests();
  ASSERT_TRUE(cliconfig::UpdateContext([](cliconfig::Context& c) -> Result<void> {
    c.OrgID = "org-b";
    c.TenantID = "ten-b";
    c.Deployment = "dep_old";
    return {};
  }));
  loadAndWait(2);
  EXPECT_EQ(paths(apiA), (std::vector<std::string>{"GET /me", "GET /tenants/ten-a/deployments"}));
  // Read back from the saved context: the profile's match replaced org-b and ten-b, and filled in
  // the team, which this test never wrote.
  cliconfig::Context c = *cliconfig::LoadContext();
  EXPECT_EQ(c.OrgID, "org-a");
  EXPECT_EQ(c.TenantID, "ten-a");
  EXPECT_EQ(c.TeamID, "team-a");

  // A rejected listing re-resolves from the profile once; a second rejection is only logged.
  apiA.ClearRequests();
  // The status stays set, so the retry after the profile request is rejected too. The saved tenant
  // is ten-a from the step before, which is why the listing is asked first.
  modelA.SetTenantStatus("ten-a", 404);
  logs.Clear();
  fetchDeployments(*ui);
  // This prefix fits both log lines, the first of which appears before the retry; waiting for idle
  // tasks as well makes sure that the second has been written.
  ASSERT_TRUE(eventually([&] { return loggedPrefix("list deployments: /tenants/ten-a/deployments: tenant not found (HTTP 404)") && tasksIdle(); }));
  EXPECT_TRUE(logged("list deployments: /tenants/ten-a/deployments: tenant not found (HTTP 404) "
                     "\u2014 re-resolving tenant from /me"));
  EXPECT_TRUE(logged("list deployments: /tenants/ten-a/deployments: tenant not found (HTTP 404)"));
  // Exactly one retry: the second rejection leads to no further profile request.
  EXPECT_EQ(paths(apiA), (std::vector<std::string>{"GET /tenants/ten-a/deployments", "GET /me",
                                                   "GET /tenants/ten-a/deployments"}));
  EXPECT_EQ(ui->deployments.size(), 2u);  // what was shown stays
}

TEST_F(DeploymentTest, NoTenantMembershipAndNoTokens) {
  signedIn();
  showWindow();
  fetchDeployments(*ui);  // no tokens: nothing at all
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  EXPECT_EQ(apiA.RequestCount(), 0u);
  EXPECT_TRUE(logs.Messages().empty());

  modelA.AddUser({"u-9", "nine@example.com", "", {{"org-9", "", "", "member"}}});
  onPasteSignIn(*ui, modelA.IssuePasteCode("u-9"));
  // The fetch needs the stored tokens; started earlier, it would do nothing, as in the first half
  // of this test.
  ASSERT_TRUE(eventually([&] { return !accessOf("A").empty() && tasksIdle(); }));
  fetchDeployments(*ui);
  ASSERT_TRUE(eventually([&] { return logged("resolve tenant: no tenant membership for nine@example.com"); }));
  EXPECT_TRUE(ui->deployments.empty());
}

}  // namespace
}  // namespace quibo::gui::testing
