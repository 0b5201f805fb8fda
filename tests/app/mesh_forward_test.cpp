// Mesh-only forwarding: one session at a time, re-minted with fresh connection info and tokens.
#include "mesh_fixture.h"
#include "quibo-gui/account/account.h"

namespace quibo::gui::testing {
namespace {

// Starts and stops the mesh forwarding session against the fixture's scripted engine and checks
// what each attempt left behind. runs gains a Config for each engine run and fetchTokens the token
// of each connection-info fetch; both are shared with the session's threads under mu. Most tests
// start a session, wait for a run or fetch, change one condition and look for the next attempt.
// SetUp clears paused because a paused gateway refuses to start, as the Refusals cases show.
struct MeshForward : MeshFixture {
  void SetUp() override {
    MeshFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below could use a ui that was not built.
    if (HasFatalFailure()) return;
    ensureMeshModel(*ui);
    ui->mesh->paused.store(false);
  }

  std::size_t runCount() {
    std::lock_guard lock(mu);
    return runs.size();
  }
};

TEST_F(MeshForward, RunsTheEngineWithTheQueuesOnly) {
  startMeshForward(*ui);
  startMeshForward(*ui);  // one session
  ASSERT_TRUE(waitFor([&] { return !runs.empty(); }));
  EXPECT_TRUE(meshForwarding(*ui));
  EXPECT_TRUE(eventually([&] { return ui->meshCloudUp.load(); }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(runs.size(), 1u);
    const proxyrun::Config& c = runs[0];
    EXPECT_EQ(c.RelayAddr, "127.0.0.1:9");
    EXPECT_EQ(c.SessionID, 0x0A0B0C0Du);
    EXPECT_EQ(c.MavlinkLog, "none");
    EXPECT_TRUE(c.MavlinkListen.empty());
    // The frame handler pushes into the ui's own queues, so the engine must be given those same
    // objects or no reading would reach it.
    EXPECT_EQ(c.SensorObservations, ui->meshObsCh);
    EXPECT_EQ(c.LocationReports, ui->meshLocCh);
  }
  EXPECT_TRUE(logged("[mesh] forwarding sensor observations to cloud · dep dep_1"));
  stopMeshForward(*ui);
  EXPECT_FALSE(meshForwarding(*ui));
  // Both flags are checked without waiting, so the stop has to clear them before it returns. The
  // log line and the engine's end are checked only after stopMeshTasks.
  EXPECT_FALSE(ui->meshCloudUp.load());
  stopMeshTasks(*ui);
  EXPECT_TRUE(logged("[mesh] sensor forwarding stopped · dep dep_1"));
  EXPECT_EQ(engineRunning.load(), 0);
}

TEST_F(MeshForward, Refusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"relay connecting", [&] { ui->setRelayState("connecting"); }},
      {"relay relaying", [&] { ui->setRelayState("relaying"); }},
      {"no deployment", [&] { ui->selectedDep = -1; }},
      {"deployment past the list", [&] { ui->selectedDep = 1; }},
      {"no access token", [&] { token.clear(); }},
      {"gateway paused", [&] { ui->mesh->paused.store(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round first restores a state in which a start would be accepted, so the one thing that
    // arrange changes is the cause of the refusal.
    ui->setRelayState("idle");
    ui->selectedDep = 0;
    token = "tok-1";
    ui->mesh->paused.store(false);
    c.arrange();
    startMeshForward(*ui);
    EXPECT_FALSE(meshForwarding(*ui));
  }
  stopMeshTasks(*ui);
  EXPECT_EQ(runCount(), 0u);
}

// A refused token heals once the store holds a fresh one: every attempt reads the store anew.
TEST_F(MeshForward, RefusedTokenHealsWhenTheStoreIsFresh) {
  refused = {"tok-1"};
  startMeshForward(*ui);
  // Two fetches show that the refused token is retried before the store changes.
  ASSERT_TRUE(waitFor([&] { return fetchTokens.size() >= 2; }));
  {
    std::lock_guard lock(mu);
    token = "tok-2";
  }
  ASSERT_TRUE(waitFor([&] { return !runs.empty(); })) << fetchTokens.size() << " fetches";
  std::lock_guard lock(mu);
  EXPECT_EQ(fetchTokens.back(), "tok-2");
}

TEST_F(MeshForward, ConnectionInfoFailuresBackOffDoublingToTheCap) {
  fetchFails = true;
  startMeshForward(*ui);
  ASSERT_TRUE(waitFor([&] { return fetchTokens.size() >= 6; }));
  stopMeshTasks(*ui);
  std::vector<std::string> waits;
  for (const std::string& m : logs.Messages()) {
    const std::string head = "[mesh] cloud connection-info failed (retry in ";
    // Keeps the text between the head and the first closing bracket, so "(retry in 5ms)" gives
    // "5ms".
    if (m.rfind(head, 0) == 0) waits.push_back(m.substr(head.size(), m.find(')') - head.size()));
  }
  ASSERT_GE(waits.size(), 6u);
  // More than six attempts may have run before the stop; only the first six are compared. The wait
  // doubles from 5 to 10, 20 and 40 ms and then stays at the 40 ms cap.
  waits.resize(6);
  EXPECT_EQ(waits, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "40ms", "40ms"}));
  EXPECT_TRUE(logged("401 unauthorized"));
}

// An engine whose server link never comes up is cancelled once the link has been down too long
// (by the fake clock), and the next attempt fetches fresh connection info.
TEST_F(MeshForward, WatchdogReMintsAStaleAttempt) {
  reportConnected = false;
  startMeshForward(*ui);
  ASSERT_TRUE(waitFor([&] { return runs.size() == 1; }));
  // One second past the 1m30s limit that the log line names.
  clock.Advance(std::chrono::seconds(91));
  ASSERT_TRUE(waitFor([&] { return runs.size() >= 2; }));
  EXPECT_GE(fetchTokens.size(), 2u);
  EXPECT_TRUE(logged("[mesh] cloud link dead > 1m30s — cancelling to re-mint a fresh session"));
  // The restart wait is 5 ms, the first step of the backoff.
  EXPECT_TRUE(logged("[mesh] forwarder link lost — re-minting session, restart in 5ms · dep dep_1"));
}

TEST_F(MeshForward, StopThenStartKeepsTheNewSession) {
  startMeshForward(*ui);
  ASSERT_TRUE(waitFor([&] { return runs.size() == 1; }));
  stopMeshForward(*ui);
  startMeshForward(*ui);
  ASSERT_TRUE(waitFor([&] { return runs.size() == 2; }));
  // The first loop has ended by now or ends soon; it must not clear the second's cancel.
  ASSERT_TRUE(eventually([&] { return engineRunning.load() == 1; }));
  // One running engine after two runs means the first has returned, so its clean-up can no longer
  // hide behind timing.
  EXPECT_TRUE(meshForwarding(*ui));
  std::lock_guard lock(ui->mesh->fwdMu);
  EXPECT_TRUE(ui->mesh->fwdCancel);
}

// Readings must not go on to the old account or deployment.
TEST_F(MeshForward, SignOutStopsAndADeploymentChoiceRestarts) {
  installAccount(*ui);
  ui->deployments.push_back(serverapi::Deployment{});
  ui->deployments[1].ID = "dep_2";
  startMeshForward(*ui);
  ASSERT_TRUE(waitFor([&] { return runs.size() == 1; }));
  selectDeployment(*ui, 1);
  ASSERT_TRUE(waitFor([&] { return runs.size() == 2; }));
  // The old loop ends in its own time, possibly after the new run has begun, so its last line is
  // waited for.
  EXPECT_TRUE(eventually([&] { return logged("sensor forwarding stopped · dep dep_1"); }));
  EXPECT_TRUE(logged("forwarding sensor observations to cloud · dep dep_2"));
  EXPECT_TRUE(meshForwarding(*ui));

  onSignOut(*ui);
  EXPECT_FALSE(meshForwarding(*ui));
  stopMeshTasks(*ui);
  EXPECT_EQ(engineRunning.load(), 0);
  stopAccountTasks(*ui);
}

}  // namespace
}  // namespace quibo::gui::testing
