// The chosen deployment is kept per server: switching servers back and forth and starting again
// find each server's own choice, not the first deployment.
#include "account_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

struct DeploymentKeepTest : AccountFixture {
  std::string chosenID() {
    const serverapi::Deployment* d = selectedDeployment(*ui);
    return d ? d->ID : "<none>";
  }
  // Signed in on the active server with its loads done.
  void loaded(std::size_t n) {
    ASSERT_TRUE(eventually([&] {
      settle();
      return ui->deployments.size() == n && tasksIdle();
    }));
    ASSERT_TRUE(quiet());
  }
};

TEST_F(DeploymentKeepTest, EachServerKeepsItsChoiceAcrossSwitchesAndRestarts) {
  modelA.SetDeployments("ten-a", {{"dep_a1", "A One", "active"}, {"dep_a2", "A Two", "active"}});
  modelB.SetDeployments("ten-a", {{"dep_b1", "B One", "active"}, {"dep_b2", "B Two", "active"},
                                  {"dep_b3", "B Three", "active"}});
  storeTokens("B", modelB);
  startSignedIn();  // on A
  loaded(2);
  ASSERT_EQ(chosenID(), "dep_a1");
  selectDeployment(*ui, 1);
  ASSERT_EQ(chosenID(), "dep_a2");

  onSwitchServer(*ui, "B");
  loaded(3);
  EXPECT_EQ(chosenID(), "dep_b1");
  selectDeployment(*ui, 2);
  ASSERT_EQ(chosenID(), "dep_b3");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    onSwitchServer(*ui, "A");
    loaded(2);
    EXPECT_EQ(chosenID(), "dep_a2");
    EXPECT_EQ(labelText("deploymentTitle"), "A Two");
    onSwitchServer(*ui, "B");
    loaded(3);
    EXPECT_EQ(chosenID(), "dep_b3");
  }

  // The next start, on B, then a switch to A.
  stopAccountTasks(*ui);
  delete win->takeCentralWidget();
  settle();
  ui = std::make_unique<Ui>(app, win.get());
  ui->server = savedServer();
  installAccount(*ui, {});
  ui->role = "client";
  ui->loadInitialState();
  ASSERT_TRUE(ui->signedIn);
  ASSERT_EQ(activeServerName(), "B");
  showWindow();
  startSignedInTasks(*ui, "");
  loaded(3);
  EXPECT_EQ(chosenID(), "dep_b3");
  onSwitchServer(*ui, "A");
  loaded(2);
  EXPECT_EQ(chosenID(), "dep_a2");
}

}  // namespace
}  // namespace quibo::gui::testing
