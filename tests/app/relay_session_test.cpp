// Starting and stopping a relay session from the window, with stand-in engines.
#include <QLabel>

#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/udp_peer.h"

#include "relay_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

proxyrun::ProxyStatus proxyStatus(bool connected, const std::string& peer) {
  proxyrun::ProxyStatus s;
  s.Server.Connected = connected;
  s.Server.PeerStatus = peer;
  return s;
}

struct RelaySessionTest : RelayFixture {
  // Start from the window until the engine runs.
  void startRelaying() {
    const int before = proxyCount() + clientCount();
    click("relayAction");
    ASSERT_TRUE(eventually([&] { return proxyCount() + clientCount() > before; }))
        << lastLines();
    settle();
    ASSERT_EQ(ui->relayState, "relaying");
  }
};

TEST_F(RelaySessionTest, ProxyStartRelaysAndStopEndsTheEngine) {
  ui->endpoints.relayMavlinkListen = "127.0.0.1:24550";
  relayWindow("proxy");
  EXPECT_EQ(actionLabel(), "Start tunnel");
  EXPECT_EQ(actionKind(), "hi");
  {
    std::lock_guard lock(mu);
    infoDelay = 300ms;
  }
  click("relayAction");
  EXPECT_EQ(ui->relayState, "connecting");
  EXPECT_EQ(text("statusTitle"), "Connecting…");
  EXPECT_EQ(actionLabel(), "Cancel");
  ASSERT_TRUE(eventually([&] { return proxyCount() == 1; })) << lastLines();
  settle();
  EXPECT_EQ(text("statusTitle"), "Relaying");
  EXPECT_EQ(text("statusSubtitle"), "up 00:00");
  EXPECT_EQ(actionLabel(), "Stop tunnel");
  EXPECT_EQ(actionKind(), "danger");
  EXPECT_TRUE(ui->relayCancel);

  const proxyrun::Config c = lastProxy();
  EXPECT_EQ(c.RelayAddr, "127.0.0.1:9");
  EXPECT_EQ(c.SessionID, 0x0A0B0C0Du);
  EXPECT_EQ(c.APIKey, std::string(16, '\xaa'));
  EXPECT_EQ(c.MavlinkListen, "127.0.0.1:24550");
  EXPECT_EQ(c.DroneMavlink, "192.168.0.203:14550");
  EXPECT_EQ(c.DroneRTSP, "192.168.0.203:554");
  EXPECT_EQ(c.DetectIngestURL, api.BaseURL() + "/api/deployments/dep_47Yc/detection-frame");
  EXPECT_TRUE(c.OnStatus);
  EXPECT_FALSE(c.OnSinkStatus);  // RTSP mode
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(infoPaths, std::vector<std::string>{"/api/deployments/dep_47Yc/connection-info"});
  }
  EXPECT_EQ(meshStops, 2);  // at Start and at the launch

  click("relayAction");
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_FALSE(ui->relayCancel);
  EXPECT_EQ(actionLabel(), "Start tunnel");
  ASSERT_TRUE(eventually([&] { return engineReturns.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return tasksIdle(); }));
  EXPECT_EQ(meshStarts, 0);  // the gateway is not connected
}

TEST_F(RelaySessionTest, ClientTakesTheLocalEndpointsAndTheUser) {
  ui->endpoints.clientMavlinkListen = "127.0.0.1:24551";
  ui->endpoints.clientGCSMavlink = "127.0.0.1:24552";
  ui->endpoints.clientRTSPListen = "127.0.0.1:25554";
  relayWindow("client");
  startRelaying();
  const clientrun::Config c = lastClient();
  EXPECT_EQ(c.MavlinkListen, "127.0.0.1:24551");
  EXPECT_EQ(c.GCSMavlink, "127.0.0.1:24552");
  EXPECT_EQ(c.RTSPListen, "127.0.0.1:25554");
  EXPECT_EQ(c.OperatorUserID, "u-1");
  EXPECT_EQ(c.SessionID, 0x0A0B0C0Du);
  EXPECT_EQ(proxyCount(), 0);
  meshWord = "connected";
  click("relayAction");
  EXPECT_EQ(meshStarts, 1);
}

TEST_F(RelaySessionTest, DeploymentIdIsOnePathSegment) {
  relayWindow("client");
  ui->selectedDep = 1;  // "dep/../x?y"
  startRelaying();
  std::lock_guard lock(mu);
  ASSERT_EQ(infoPaths.size(), 1u);
  EXPECT_EQ(infoPaths[0], "/api/deployments/dep%2F..%2Fx%3Fy/connection-info");
  EXPECT_EQ(clientRuns.back().OperatorUserID, "u-1");
}

TEST_F(RelaySessionTest, DetectionURLEscapesTheDeploymentId) {
  relayWindow("proxy");
  ui->selectedDep = 1;
  ui->server = api.BaseURL() + "/";
  startRelaying();
  EXPECT_EQ(lastProxy().DetectIngestURL,
            api.BaseURL() + "/api/deployments/dep%2F..%2Fx%3Fy/detection-frame");
}

TEST_F(RelaySessionTest, StartNeedsASelection) {
  relayWindow("client");
  for (int sel : {-1, 2}) {
    ui->selectedDep = sel;
    click("relayAction");
    EXPECT_EQ(ui->relayState, "idle");
    EXPECT_TRUE(logged("select a deployment first"));
  }
  EXPECT_TRUE(infoPaths.empty());
}

TEST_F(RelaySessionTest, FailedStartsReturnToIdle) {
  relayWindow("client");
  infoStatus = 404;
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return tasksIdle() && ui->relayState == "idle"; })) << lastLines();
  EXPECT_TRUE(loggedPrefix("connection-info failed: ")) << lastLines();

  infoStatus = 200;
  infoSession = "zz";
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return tasksIdle() && ui->relayState == "idle"; }));
  EXPECT_TRUE(logged("invalid session id \"zz\"")) << lastLines();
  EXPECT_EQ(clientCount(), 0);
}

TEST_F(RelaySessionTest, EngineErrorIsLoggedAndEndsTheSession) {
  relayWindow("client");
  engineResult = Error::New("create client: listen 127.0.0.1:14551: address in use");
  startRelaying();
  // The stand-in returns once cancelled; cancel it behind the window's back, as an engine that
  // gave up by itself would return.
  ui->relay->scope->Cancel();
  ASSERT_TRUE(eventually([&] { return ui->relayState == "idle"; })) << lastLines();
  EXPECT_TRUE(logged("relay error: create client: listen 127.0.0.1:14551: address in use"));
  EXPECT_FALSE(ui->relayCancel);
}

TEST_F(RelaySessionTest, CancelWhileConnectingLaunchesNothing) {
  relayWindow("proxy");
  infoDelay = 400ms;
  click("relayAction");
  EXPECT_EQ(actionLabel(), "Cancel");
  EXPECT_EQ(actionKind(), "med");
  meshWord = "connected";
  click("relayAction");
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_EQ(meshStarts, 1);  // mesh-only forwarding comes back
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_EQ(proxyCount(), 0);
  EXPECT_FALSE(ui->relayCancel);
}

TEST_F(RelaySessionTest, SignOutWhileConnectingLaunchesNothing) {
  relayWindow("client");
  infoDelay = 400ms;
  click("relayAction");
  ui->relayState = "signedout";  // as sign-out sets it
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  EXPECT_EQ(ui->relayState, "signedout");
  EXPECT_EQ(clientCount(), 0);
}

TEST_F(RelaySessionTest, CancelThenNewStartKeepsOnlyTheNewOne) {
  relayWindow("client");
  infoDelay = 400ms;
  click("relayAction");
  click("relayAction");  // Cancel
  infoDelay = 0ms;
  startRelaying();  // the abandoned start answers meanwhile and must launch nothing
  click("relayAction");  // Stop
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  EXPECT_EQ(clientCount(), 1);
  EXPECT_EQ(ui->relayState, "idle");
}

TEST_F(RelaySessionTest, OldEngineCompletionLeavesTheNewSession) {
  relayWindow("client");
  holdReturn = true;
  startRelaying();
  click("relayAction");  // Stop: the old engine is still shutting down
  startRelaying();
  ASSERT_EQ(clientCount(), 2);
  {
    std::lock_guard lock(mu);
    holdReturn = false;
    released.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return engineReturns.load() == 1; }));
  settle();
  settle();
  EXPECT_EQ(ui->relayState, "relaying");
  EXPECT_TRUE(ui->relayCancel);
  EXPECT_EQ(text("statusTitle"), "Relaying");
}

TEST_F(RelaySessionTest, StripFollowsTheEnginesLinkState) {
  relayWindow("proxy");
  startRelaying();
  // Nothing reported yet: the engine has not registered.
  EXPECT_EQ(text("pathCaption"), "Linking to command post…");
  EXPECT_EQ(stateOf("pathNode-cloud"), "warn");
  EXPECT_EQ(stateOf("pathNode-post"), "idle-wait");

  const auto report = lastProxy().OnStatus;
  report(proxyStatus(true, "unknown"));
  settle();
  EXPECT_EQ(text("pathCaption"), "Cloud connected · waiting for command post");
  EXPECT_EQ(stateOf("pathNode-field"), "active");
  EXPECT_EQ(stateOf("pathNode-cloud"), "active");
  EXPECT_EQ(stateOf("pathNode-post"), "idle-wait");
  EXPECT_TRUE(ui->meshCloudUp.load());

  report(proxyStatus(true, "up"));
  settle();
  EXPECT_EQ(text("pathCaption"), "Command post connected on the far end");
  EXPECT_EQ(stateOf("pathNode-post"), "active");
  EXPECT_EQ(stateOf("pathLink-post"), "ok");
  EXPECT_EQ(stateOf("pathLink-field"), "ok");

  // The same state again rebuilds nothing.
  QWidget* strip = find<QWidget>("pathStrip");
  report(proxyStatus(true, "up"));
  settle();
  EXPECT_EQ(find<QWidget>("pathStrip"), strip);

  report(proxyStatus(false, "up"));
  settle();
  EXPECT_EQ(text("pathCaption"), "Linking to command post…");
  EXPECT_FALSE(ui->meshCloudUp.load());
}

TEST_F(RelaySessionTest, ReportsOfAStoppedSessionChangeNothing) {
  relayWindow("proxy");
  startRelaying();
  const auto oldReport = lastProxy().OnStatus;
  click("relayAction");  // Stop
  oldReport(proxyStatus(true, "up"));
  settle();
  EXPECT_FALSE(ui->meshCloudUp.load());
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_FALSE(ui->cloudUp);

  // Nor do they reach a newer session.
  startRelaying();
  oldReport(proxyStatus(true, "up"));
  settle();
  EXPECT_FALSE(ui->meshCloudUp.load());
  EXPECT_FALSE(ui->peerUp);
  EXPECT_EQ(text("pathCaption"), "Linking to command post…");
  lastProxy().OnStatus(proxyStatus(true, "up"));
  settle();
  EXPECT_TRUE(ui->peerUp);
  EXPECT_TRUE(ui->meshCloudUp.load());
}

TEST_F(RelaySessionTest, ClientReportsDriveTheStrip) {
  relayWindow("client");
  startRelaying();
  clientrun::ClientStatus s;
  s.Server.Connected = true;
  s.Server.PeerStatus = "stale";
  lastClient().OnStatus(s);
  settle();
  EXPECT_EQ(text("pathCaption"), "Cloud connected · waiting for field proxy");
  s.Server.PeerStatus = "up";
  lastClient().OnStatus(s);
  settle();
  EXPECT_EQ(text("pathCaption"), "Field proxy connected on the far end");
  EXPECT_EQ(stateOf("pathNode-field"), "active");
  EXPECT_FALSE(ui->meshCloudUp.load());  // only the drone side's link counts for the mesh
}

TEST_F(RelaySessionTest, UptimeAndSinkCountAdvanceWithoutRebuild) {
  // A sink on the drone side.
  {
    cliconfig::Context c = *cliconfig::LoadContext();
    c.VideoMode = "sink";
    c.DroneMavlink = "10.0.0.5:14550";
    c.DroneRTSP = "10.0.0.5:554";
    ASSERT_TRUE(cliconfig::SaveContext(c));
  }
  relayWindow("proxy");
  startRelaying();
  ASSERT_TRUE(lastProxy().OnSinkStatus);
  QWidget* card = find<QWidget>("statusCard");
  QLineEdit* entry = find<QLineEdit>("sinkPortEntry");
  ASSERT_NE(entry, nullptr);
  entry->setFocus();

  clock.Advance(61s);
  tickRelayTexts(*ui);
  EXPECT_EQ(text("statusSubtitle"), "up 01:01");
  clock.Advance(2h + 5s - 61s);
  tickRelayTexts(*ui);
  EXPECT_EQ(text("statusSubtitle"), "up 120:05");
  EXPECT_EQ(find<QWidget>("statusCard"), card);

  auto hint = [&] {
    settle();
    host* h = find<host>("sinkHintHost");
    return h ? h->property("text").toString() : QString();
  };
  EXPECT_TRUE(hint().endsWith("Waiting for stream…")) << hint().toStdString();
  proxyrun::SinkStatus s;
  s.Port = 11500;
  s.Receiving = true;
  s.Packets = 42;
  lastProxy().OnSinkStatus(s);
  tickRelayTexts(*ui);
  EXPECT_TRUE(hint().endsWith("Receiving (42 packets)")) << hint().toStdString();
  // The card says the sink now receives: rebuilt once for that, not for each packet count.
  card = find<QWidget>("statusCard");
  s.Packets = 43;
  lastProxy().OnSinkStatus(s);
  tickRelayTexts(*ui);
  EXPECT_TRUE(hint().endsWith("Receiving (43 packets)"));
  EXPECT_EQ(find<QWidget>("statusCard"), card);
  EXPECT_EQ(find<QLineEdit>("sinkPortEntry"), entry);

  // The ticker is what does it, once a second.
  auto* ticker = ui->findChild<QTimer*>("relayTicker");
  ASSERT_NE(ticker, nullptr);
  EXPECT_TRUE(ticker->isActive());
  EXPECT_EQ(ticker->interval(), 1000);
}

TEST_F(RelaySessionTest, DroneHostNameIsResolvedBeforeTheEngineStarts) {
  {
    cliconfig::Context c = *cliconfig::LoadContext();
    c.DroneMavlink = "localhost:14550";
    c.DroneRTSP = "localhost:554";
    ASSERT_TRUE(cliconfig::SaveContext(c));
  }
  relayWindow("proxy");
  ASSERT_TRUE(ui->relay->link.droneAdv);
  startRelaying();
  const std::string mav = lastProxy().DroneMavlink;
  EXPECT_TRUE(mav == "127.0.0.1:14550" || mav == "[::1]:14550") << mav;
  click("relayAction");

  ui->relay->link.droneMav = "no-such-drone.invalid:14550";
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return tasksIdle() && ui->relayState == "idle"; })) << lastLines();
  EXPECT_TRUE(loggedPrefix("relay error: resolve drone MAVLink host \"no-such-drone.invalid\"")) << lastLines();
  EXPECT_EQ(proxyCount(), 1);
}

// A real engine against an ACKing fake server opens the tunnel the server declares on a local
// port another program holds: it answers TUNNEL_ERROR, logs the failure, and the window keeps
// relaying (no "relay error", no return to idle).
struct BusyPortCase {
  const char* role;
  std::string LocalEndpoints::*endpoint;
  std::uint8_t kind;
  std::uint16_t tunnel;
  const char* target;
};

TEST_F(RelaySessionTest, BusyLocalPortIsATunnelErrorWhileRelaying) {
  namespace fakewire = testsupport::fakewire;
  const BusyPortCase cases[] = {
      {"proxy", &LocalEndpoints::relayMavlinkListen, 1, 7, "@mavlink"},
      {"client", &LocalEndpoints::clientMavlinkListen, 2, 1, "127.0.0.1:9"},
  };
  fakeEngines = false;
  for (const BusyPortCase& c : cases) {
    SCOPED_TRACE(c.role);
    testsupport::UDPPeer holder;  // another program on the engine's MAVLink port
    ASSERT_TRUE(holder.Bound());
    testsupport::FakeRelayServer server;
    const std::uint32_t session = 0x0A0B0C0D;
    server.SetSessionKey(session, std::string(16, '\xaa'));
    server.AutoAck();
    server.AnswerKeepalives();
    {
      std::lock_guard lock(mu);
      infoAddr = "127.0.0.1:" + std::to_string(server.Port());
    }
    logs.Clear();
    if (ui->relay) {  // a fresh window state for the next role
      delete win->takeCentralWidget();
      settle();
      ui = std::make_unique<Ui>(app, win.get());
    }
    ui->endpoints.*c.endpoint = "127.0.0.1:" + std::to_string(holder.Port());
    relayWindow(c.role);
    ui->relay->opts.editProxy = [](proxyrun::Config& cfg) { cfg.NoRecording = true; };
    click("relayAction");
    const std::uint8_t role = std::string(c.role) == "proxy" ? fakewire::RoleProxy : fakewire::RoleClient;
    ASSERT_TRUE(server.WaitForRegisterCount(role, 1, 20000)) << lastLines();
    ASSERT_TRUE(server.SendToRole(
        role, fakewire::OpenTunnel(session, {c.tunnel, c.kind, server.Port(), holder.Port(), c.target})));
    ASSERT_TRUE(server.WaitFor(
        [](const std::vector<testsupport::FakeDatagram>& all) {
          for (const auto& d : all) {
            if (d.header.valid && d.header.type == fakewire::TypeTunnelError) return true;
          }
          return false;
        },
        20000))
        << lastLines();
    settle();
    EXPECT_TRUE(loggedPrefix("Tunnel " + std::to_string(c.tunnel) + " failed: ")) << lastLines();
    EXPECT_FALSE(loggedPrefix("relay error: ")) << lastLines();
    EXPECT_EQ(ui->relayState, "relaying");
    EXPECT_EQ(text("statusTitle"), "Relaying");
    onStopRelay(*ui);
    stopRelayTasks(*ui);
  }
}

}  // namespace
}  // namespace quibo::gui::testing
