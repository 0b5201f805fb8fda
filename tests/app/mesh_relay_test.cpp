// Readings and positions reach the relay server with no drone relay: the frame handler feeds the
// queues, the mesh-only session runs the real relay engine against the fake relay server.
#include "mesh_relay_fixture.h"

namespace quibo::gui::testing {
namespace {

TEST_F(MeshRelay, ReadingsAndPositionsReachTheServer) {
  ensureMeshModel(*ui);
  ui->mesh->paused.store(false);
  startMeshForward(*ui);
  ASSERT_TRUE(eventually([&] { return ui->meshCloudUp.load(); }))
      << server.Count() << " datagrams at the server";
  meshOnFrame(*ui, frame(telemetryFrom(0xab, 0xcd, 0xef)));
  mf::ContactSpec dock{mf::KeyOf(0x11, 0x22, 0x33), 1, "Dock", 52.5, 13.25, 0x8A};
  meshOnFrame(*ui, frame(mf::Contact(dock)));
  ASSERT_TRUE(waitForReadingAndPosition())
      << server.Count() << " datagrams at the server";
  EXPECT_EQ(nodesOf(56), std::vector<std::string>{"abcdef"});
  EXPECT_EQ(nodesOf(57), std::vector<std::string>{"112233"});
  // The console says where each went, the session's link being up.
  const std::vector<logLine> cloud = linesFrom("cloud");
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[0].lvl, "info") << cloud[0].msg;
  EXPECT_EQ(cloud[0].msg.find("via drone relay"), std::string::npos);
  stopMeshTasks(*ui);
  EXPECT_FALSE(ui->meshCloudUp.load());
  // No drone: no heartbeats, and none of their send errors.
  for (const std::string& m : logs.Messages()) EXPECT_EQ(m.find("heartbeat"), std::string::npos) << m;
}

// The relay server falls silent: the engine stops reporting a connected link, the watchdog
// cancels the attempt once the fake clock has passed the stale limit, the loop fetches fresh
// connection info, and readings reach the server again once it answers.
struct MeshRelaySilenced : MeshRelay {
  void tweak(MeshOptions& o) override {
    MeshRelay::tweak(o);
    o.runners.proxy = [this](const ScopePtr& scope, proxyrun::Config cfg) {
      cfg.clock = &clock;
      cfg.periods.keepalive = std::chrono::milliseconds(20);
      cfg.periods.status_emit = std::chrono::milliseconds(20);
      cfg.periods.first_backoff = std::chrono::milliseconds(20);
      cfg.periods.reconnect_pause = std::chrono::milliseconds(20);
      return proxyrun::Start(scope, std::move(cfg));
    };
  }
  std::size_t fetches() {
    std::lock_guard lock(mu);
    return fetchTokens.size();
  }
};

TEST_F(MeshRelaySilenced, WatchdogReMintsAndTrafficResumes) {
  ensureMeshModel(*ui);
  ui->mesh->paused.store(false);
  startMeshForward(*ui);
  ASSERT_TRUE(eventually([&] { return ui->meshCloudUp.load(); }))
      << server.Count() << " datagrams at the server";
  ASSERT_EQ(fetches(), 1u);

  server.SetSilent(true);
  // Each step moves the fake clock past the stale limit; once the engine has stopped reporting a
  // connected link, the next step leaves the watchdog a stale record.
  const std::string dead = "[mesh] cloud link dead > 1m30s — cancelling to re-mint a fresh session";
  ASSERT_TRUE(eventually([&] {
    if (logged(dead)) return true;
    clock.Advance(std::chrono::seconds(91));
    return false;
  })) << "console:\n" << consoleText();
  // The engine's own retries run on the fake clock, which stands still from here: the server
  // answers again before the fresh session registers.
  server.SetSilent(false);
  ASSERT_TRUE(eventually([&] { return logged("[mesh] forwarder link lost — re-minting"); }))
      << consoleText();
  ASSERT_TRUE(eventually([&] { return fetches() >= 2; })) << consoleText();
  ASSERT_TRUE(eventually([&] { return ui->meshCloudUp.load(); })) << consoleText();
  meshOnFrame(*ui, frame(telemetryFrom(0x12, 0x34, 0x56)));
  ASSERT_TRUE(server.WaitFor(
      [](const std::vector<testsupport::FakeDatagram>& all) {
        return !testsupport::OfType(all, 56).empty();
      },
      30000))
      << server.Count() << " datagrams at the server; console:\n" << consoleText();
  EXPECT_EQ(nodesOf(56), std::vector<std::string>{"123456"});
  stopMeshTasks(*ui);
}

}  // namespace
}  // namespace quibo::gui::testing

#include "support/fake_radio.h"

namespace quibo::gui::testing {
namespace {

// The whole path over a serial pseudo-terminal: the loop finds the fake companion radio, the link
// hands its frames to the handler, the mesh-only session takes them to the fake relay server.
struct MeshSerialScenario : MeshRelay {
  testsupport::SocatPty pty;

  void tweak(MeshOptions& o) override {
    MeshRelay::tweak(o);
    const std::string host = pty.HostPath();
    o.links.scan = [host](int baud) { return scanOnly(host, baud); };
  }
};

TEST_F(MeshSerialScenario, ReadingsReachTheRelayServerWithNoDroneRelay) {
  if (!pty.Ok()) GTEST_SKIP() << "socat: " << pty.Error();
  testsupport::FakeRadio radio(pty.RadioPath());
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();
  ensureMeshModel(*ui);
  startMeshConnect(*ui);
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] { return meshConnState(*ui).state == "connected"; }))
      << meshConnState(*ui).state << " " << meshConnState(*ui).subtitle;
  EXPECT_EQ(meshConnState(*ui).subtitle, "ttyUSBfake0 · MeshCore companion · USB-CDC");
  ASSERT_TRUE(eventually([&] { return meshForwarding(*ui) && ui->meshCloudUp.load(); }))
      << server.Count() << " datagrams at the server";

  radio.Push(telemetryFrom(0xab, 0xcd, 0xef));
  mf::ContactSpec dock{mf::KeyOf(0x11, 0x22, 0x33), 1, "Dock", 52.5, 13.25, 0x8A};
  radio.Push(mf::Contact(dock));
  ASSERT_TRUE(waitForReadingAndPosition())
      << server.Count() << " datagrams at the server; console:\n"
      << consoleText() << "radio: " << radio.Dump();
  EXPECT_EQ(nodesOf(56).front(), "abcdef");
  EXPECT_EQ(nodesOf(57).front(), "112233");
  EXPECT_FALSE(linesFrom("frame").empty());
  EXPECT_FALSE(linesFrom("read").empty());
  EXPECT_FALSE(linesFrom("cloud").empty());
  // A plain advert of a known node gives its stored position.
  radio.Push(mf::Advert(dock.key));
  const auto locationLines = [&] {
    std::size_t n = 0;
    for (const logLine& l : linesFrom("cloud")) n += l.msg.rfind("↑ location Dock", 0) == 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return locationLines() == 2; })) << consoleText();
  ASSERT_TRUE(server.WaitFor(
      [](const std::vector<testsupport::FakeDatagram>& all) {
        return testsupport::OfType(all, 57).size() >= 2;
      },
      30000));
  for (const std::string& node : nodesOf(57)) EXPECT_EQ(node, "112233");

  meshDisconnect(*ui);
  EXPECT_FALSE(meshForwarding(*ui));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(ui->mesh->stopMu);
    return !ui->mesh->stop;
  }));
  EXPECT_EQ(meshConnState(*ui).state, "disconnected");
  signedIn("proxy");
  showWindow();
  ui->showTab("mesh");
  saveShot(QStringLiteral("mesh-tab-after-scenario"));
}

}  // namespace
}  // namespace quibo::gui::testing
