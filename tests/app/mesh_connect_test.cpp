// The gateway connect loop and the actions that steer it, over stand-in link functions.
#include "mesh_fixture.h"
#include "quibo-gui/kit/palette.h"

namespace quibo::gui::testing {
namespace {

struct MeshConnect : MeshFixture {
  std::atomic<int> scans{0}, serialRuns{0}, bleRuns{0};
  std::atomic<bool> linkRunning{false};
  sensormesh::GatewayScan scanResult{sensormesh::ScanFound, "/dev/ttyUSBfake0", {}};
  std::mutex linkMu;
  std::condition_variable linkCv;

  void tweak(MeshOptions& o) override {
    o.connect.pausedPoll = std::chrono::milliseconds(1);
    o.connect.afterScan = std::chrono::milliseconds(1);
    o.connect.afterLink = std::chrono::milliseconds(1);
    o.links.scan = [this](int) {
      ++scans;
      return scanResult;
    };
    auto run = [this](std::atomic<int>& count, const ScopePtr& stop) {
      {
        std::lock_guard lock(linkMu);
        ++count;
        linkRunning = true;
      }
      linkCv.notify_all();
      while (!sleepOrDone(stop, std::chrono::milliseconds(50))) {
      }
      linkRunning = false;
    };
    o.links.runSerial = [this, run](const std::string&, int, sensormesh::Model&,
                                    sensormesh::FrameCallback, ScopePtr stop) { run(serialRuns, stop); };
    o.links.runBLE = [this, run](const MeshPeer&, sensormesh::Model&, sensormesh::FrameCallback,
                                 ScopePtr stop) { run(bleRuns, stop); };
  }

  void SetUp() override {
    MeshFixture::SetUp();
    if (HasFatalFailure()) return;
    ensureMeshModel(*ui);
  }

  // Blocks the GUI thread (no events run) until a link runs.
  bool waitLink() {
    std::unique_lock lock(linkMu);
    return linkCv.wait_for(lock, std::chrono::seconds(30), [&] { return linkRunning.load(); });
  }
  bool passesBeyond(int n) {
    return eventually([&] { return ui->mesh->passes.load() > n; });
  }
};

TEST_F(MeshConnect, RebuiltColumnsStartOneLoopAndAPausedLoopCallsNoLink) {
  signedIn("proxy");
  showWindow();
  ui->showTab("mesh");
  ui->showTab("relay");
  ui->showTab("mesh");
  settle();
  EXPECT_EQ(ui->mesh->loops.count(), 1);
  EXPECT_EQ(ui->findChildren<QTimer*>(QStringLiteral("meshTicker")).size(), 1);
  ASSERT_TRUE(passesBeyond(20));
  EXPECT_EQ(scans.load(), 0);
  EXPECT_EQ(serialRuns.load(), 0);
  EXPECT_EQ(bleRuns.load(), 0);
  EXPECT_EQ(meshConnState(*ui).state, "idle");
  ASSERT_NE(find(QStringLiteral("meshLeft")), nullptr);
  EXPECT_NE(find(QStringLiteral("meshLeft"))->findChild<QWidget*>(QStringLiteral("serverBarHost")),
            nullptr);
  saveShot(QStringLiteral("mesh-tab-idle"));
}

TEST_F(MeshConnect, UsbPassRunsLinkAndForwardingUntilDisconnect) {
  startMeshConnect(*ui);
  meshReconnect(*ui);
  ASSERT_TRUE(waitLink());
  const MeshConnStatus s = meshConnState(*ui);
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.subtitle, "ttyUSBfake0 · MeshCore companion · USB-CDC");
  ASSERT_TRUE(eventually([&] { return meshForwarding(*ui); }));  // the posted start
  meshDisconnect(*ui);
  EXPECT_FALSE(meshForwarding(*ui));
  ASSERT_TRUE(eventually([&] { return !linkRunning.load(); }));
  EXPECT_EQ(meshConnState(*ui).state, "disconnected");
  const int runs = serialRuns.load();
  ASSERT_TRUE(passesBeyond(ui->mesh->passes.load() + 5));
  EXPECT_EQ(serialRuns.load(), runs);
}

// A Disconnect while the posted forwarding start is still queued: the start refuses, over either
// transport.
TEST_F(MeshConnect, DisconnectBeforeThePostedStartRuns) {
  for (const bool ble : {false, true}) {
    SCOPED_TRACE(ble ? "bluetooth" : "usb");
    if (ble) {
      ui->mesh->bleSelected.store(true);
      ui->mesh->blePeer.store(std::make_shared<const MeshPeer>(MeshPeer{"Gw", "C4:DE:E2:11:22:33", "", 0}));
    }
    startMeshConnect(*ui);
    meshReconnect(*ui);
    ASSERT_TRUE(waitLink());  // the start is posted, not run: this thread ran no events
    EXPECT_EQ((ble ? bleRuns : serialRuns).load(), 1);
    meshDisconnect(*ui);
    settle();
    EXPECT_FALSE(meshForwarding(*ui));
    ASSERT_TRUE(eventually([&] { return !linkRunning.load(); }));
    std::lock_guard lock(mu);
    EXPECT_TRUE(runs.empty());
  }
}

// A Disconnect between the scan and the link: no link, no session.
TEST_F(MeshConnect, DisconnectBetweenScanAndLink) {
  std::atomic<bool> once{false};
  ui->mesh->opts.links.beforeLink = [&] {
    if (once.exchange(true)) return;
    ui->mesh->poster.post([](Ui& u) { meshDisconnect(u); });
    // Wait until the GUI thread has run it.
    while (!ui->mesh->paused.load()) std::this_thread::yield();
  };
  startMeshConnect(*ui);
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] { return once.load() && ui->mesh->paused.load(); }));
  ASSERT_TRUE(passesBeyond(ui->mesh->passes.load() + 5));
  settle();
  EXPECT_EQ(serialRuns.load(), 0);
  EXPECT_FALSE(meshForwarding(*ui));
  EXPECT_EQ(meshConnState(*ui).state, "disconnected");
}

TEST_F(MeshConnect, FailedScanIsStoredAndTransportSwitchClearsIt) {
  scanResult = sensormesh::GatewayScan{sensormesh::ScanNoPorts, "", {}};
  startMeshConnect(*ui);
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] { return meshConnState(*ui).state == "blocked"; }));
  EXPECT_EQ(serialRuns.load(), 0);
  selectBLETransport(*ui);
  EXPECT_FALSE(ui->mesh->lastScan.load());
  // The switch also starts a Bluetooth scan (here one that hears nothing).
  ASSERT_TRUE(eventually([&] { return !ui->mesh->bleScanning.load(); }));
  EXPECT_EQ(meshConnState(*ui).state, "ble_pending");
  ui->mesh->blePeer.store(std::make_shared<const MeshPeer>(MeshPeer{"", "C4:DE:E2:11:22:33", "", 0}));
  ASSERT_TRUE(waitLink());
  EXPECT_EQ(bleRuns.load(), 1);
  EXPECT_EQ(meshConnState(*ui).subtitle, "gateway C4:DE:E2 · MeshCore companion · Bluetooth");
  meshDisconnect(*ui);
  EXPECT_FALSE(ui->mesh->bleSelected.load());
  EXPECT_FALSE(ui->mesh->blePeer.load());
  ASSERT_TRUE(eventually([&] { return !linkRunning.load(); }));
}

}  // namespace
}  // namespace quibo::gui::testing

namespace quibo::gui::testing {
namespace {

struct MeshAutoStart : MeshConnect {
  void SetUp() override { MeshFixture::SetUp(); }  // no model yet
};

TEST_F(MeshAutoStart, OnlyWithTheVariableSet) {
  maybeAutoStartMesh(*ui);
  EXPECT_EQ(ui->mesh->model.load(), nullptr);
  EXPECT_EQ(ui->mesh->loops.count(), 0);

  ScopedEnv autoconnect("QUIBO_GUI_AUTOCONNECT", "1");
  maybeAutoStartMesh(*ui);
  ASSERT_NE(ui->mesh->model.load(), nullptr);
  EXPECT_FALSE(ui->mesh->paused.load());
  EXPECT_EQ(ui->mesh->loops.count(), 1);
  ASSERT_TRUE(waitLink());  // it goes looking for the gateway at once
  maybeAutoStartMesh(*ui);  // every deployment load: still one loop
  EXPECT_EQ(ui->mesh->loops.count(), 1);
}

}  // namespace
}  // namespace quibo::gui::testing

namespace quibo::gui::testing {
namespace {

// A new user with the variable set and no radio plugged in: the loop's scan result is what the
// tab shows, and nothing is logged as an error.
TEST_F(MeshAutoStart, NoRadioShowsTheStoredScanAndNoErrorLine) {
  scanResult = sensormesh::GatewayScan{sensormesh::ScanNoPorts, "", {}};
  ScopedEnv autoconnect("QUIBO_GUI_AUTOCONNECT", "1");
  maybeAutoStartMesh(*ui);
  ASSERT_TRUE(eventually([&] { return meshConnState(*ui).state == "blocked"; }))
      << meshConnState(*ui).state;
  const MeshConnStatus s = meshConnState(*ui);
  EXPECT_EQ(s.title, "No gateway detected");
  EXPECT_EQ(s.subtitle, "No companion node on USB.");
  ASSERT_TRUE(eventually([&] { return scans.load() >= 2; }));  // it keeps looking
  EXPECT_EQ(serialRuns.load(), 0);
  settle();
  for (const logLine& l : ui->logsCopy()) EXPECT_NE(l.lvl, "error") << l.src << " " << l.msg;
  for (const std::string& m : logs.Messages()) EXPECT_EQ(m.find("error"), std::string::npos) << m;
}


// The window goes while the loop still runs a link: the loop's thread then holds the last
// reference to the tab's state, whose widgets and timers belong to the GUI thread; the state must
// be destroyed there, not on the loop's thread.
TEST_F(MeshConnect, StateOutlivingTheWindowIsDestroyedOnTheGuiThread) {
  auto destroyedOn = std::make_shared<std::atomic<QThread*>>(nullptr);
  std::shared_ptr<int> witness(new int(0), [destroyedOn](int* p) {
    destroyedOn->store(QThread::currentThread());
    delete p;
  });
  ui->mesh->opts.links.beforeLink = [witness] {};
  witness.reset();
  startMeshConnect(*ui);
  meshReconnect(*ui);
  ASSERT_TRUE(waitLink());
  const ScopePtr loop = ui->mesh->loopScope;
  ScopePtr stop;
  {
    std::lock_guard lock(ui->mesh->stopMu);
    stop = ui->mesh->stop;
  }
  ASSERT_NE(stop, nullptr);
  win.reset();
  ui.reset();
  settle();
  ASSERT_EQ(destroyedOn->load(), nullptr) << "the loop's thread still holds the state";
  loop->Cancel();
  stop->Cancel();
  ASSERT_TRUE(eventually([&] { return destroyedOn->load() != nullptr; }));
  EXPECT_EQ(destroyedOn->load(), QThread::currentThread())
      << "the tab's state was destroyed on the loop's thread";
}

}  // namespace
}  // namespace quibo::gui::testing
