// Relaying from the window: the drone-side window started by its button against the fake cloud
// and the fake relay server in bridging mode with video, a node-mavlink drone, ffmpeg pushing
// RTP to the window's sink, and a client engine built by the shell's own client builder whose
// ground station is a test socket. The drone is the simulator's, run from a second window (the
// operator's, on its "Local Sim" tab), whose pads drive it through both engines and the relay.
// The relay listens on a free port of its own (set through the window's local endpoints): 14550
// is where simulators and ground stations on a shared machine sit.
#include <QLabel>
#include <QMainWindow>

#include "base/stdout_line.h"
#include "mavlink/mavlink.h"
#include "quibo-gui/shell/window.h"
#include "quibo-gui/sim/sim.h"
#include "relay_fixture.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/ffmpeg_peer.h"
#include "support/udp_peer.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeRelayServer;
using testsupport::UDPPeer;
namespace fakewire = testsupport::fakewire;

constexpr std::uint32_t kSession = 0x5CE0A211;
const std::string kKeyHex = "00112233445566778899aabbccddeeff";

int packetsIn(const QString& hint) {
  const int open = hint.indexOf("Receiving (");
  if (open < 0) return -1;
  return hint.mid(open + 11).section(' ', 0, 0).toInt();
}

bool hasLine(const std::vector<std::string>& lines, std::size_t from, const std::string& prefix,
             const std::string& suffix, std::size_t* at = nullptr) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind(prefix, 0) == 0 && l.size() >= suffix.size() &&
        l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
      if (at) *at = i;
      return true;
    }
  }
  return false;
}

std::string tail(const std::vector<std::string>& lines, std::size_t n = 12) {
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

// The operator's window on its "Local Sim" tab, with the real emitters.
struct operatorWindow {
  std::unique_ptr<QMainWindow> win = NewMainWindow();
  std::unique_ptr<Ui> ui;

  operatorWindow(QApplication* app, const LocalEndpoints& ends) {
    ui = std::make_unique<Ui>(app, win.get());
    ui->role = "client";
    ui->signedIn = true;
    ui->relayState = "idle";
    ui->endpoints = ends;
    installSim(*ui);
    ui->tabKey = "sim";
    win->setCentralWidget(ui->windowContent());
    ui->render();
    win->resize(1398, 1500);
    win->show();
  }
  ~operatorWindow() {
    stopSimTasks(*ui);
    win.reset();
    ui.reset();
  }
  QWidget* find(const QString& name) const { return win->findChild<QWidget*>(name); }
};

struct RelayingFromWindow : RelayFixture {
  void SetUp() override {
    fakeEngines = false;
    RelayFixture::SetUp();
  }
};

TEST_F(RelayingFromWindow, StartRelaysTelemetryAndVideoStopSaysGoodbyeOnce) {
  QUIBO_REQUIRE_TOOL("ffmpeg");
  QString err;
  const QString clip = testsupport::TestClipPath(&err);
  ASSERT_FALSE(clip.isEmpty()) << err.toStdString();

  const std::string key = decodeAPIKey(kKeyHex);
  ASSERT_EQ(key.size(), 16u);
  FakeRelayServer server;
  server.SetSessionKey(kSession, key);
  UDPPeer gcs;        // the ground-control program
  UDPPeer groundVideo;  // where the client writes the video for it
  LocalEndpoints clientEnds;
  clientEnds.clientMavlinkListen = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  clientEnds.clientGCSMavlink = "127.0.0.1:" + std::to_string(gcs.Port());
  clientEnds.clientRTSPListen = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  testsupport::FakeBridgeConfig bridge;
  bridge.client_local_port = static_cast<std::uint16_t>(
      QString::fromStdString(clientEnds.clientMavlinkListen).section(':', 1).toUInt());
  bridge.client_target = clientEnds.clientGCSMavlink;
  server.EnableBridge(bridge);
  testsupport::FakeVideoConfig video;
  video.client_local_ports = {groundVideo.Port()};
  server.EnableVideo(video);

  const quint16 relayListen = testsupport::FreeUDPPort();
  ui->endpoints.relayMavlinkListen = "127.0.0.1:" + std::to_string(relayListen);
  // The operator's window: its simulated drone listens on D and sends its telemetry to the
  // relay's listen port; its pads send to the client engine's MAVLink endpoint.
  LocalEndpoints opEnds = clientEnds;
  const std::string droneAddr = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  opEnds.simDroneListen = droneAddr;
  opEnds.simDroneDest = ui->endpoints.relayMavlinkListen;
  StdoutCapture out;  // the simulated drone's lines
  operatorWindow op(app, opEnds);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(op.win.get()));
  settle();
  QWidget* telemetryChip = op.find(QStringLiteral("simChip-mavfeed"));
  ASSERT_NE(telemetryChip, nullptr);
  QTest::mouseClick(telemetryChip, Qt::LeftButton, {}, telemetryChip->rect().center());
  settle();
  ASSERT_NE(op.ui->sim, nullptr);
  ASSERT_TRUE(op.ui->sim->mfCancel.running()) << lastLines();
  const quint16 sink = testsupport::FreeUDPPort();
  {
    cliconfig::Context c = *cliconfig::LoadContext();
    c.DroneMavlink = droneAddr;
    c.VideoMode = "sink";
    c.RTPSinkPort = sink;
    ASSERT_TRUE(cliconfig::SaveContext(c));
  }
  infoAddr = "127.0.0.1:" + std::to_string(server.Port());
  infoSession = QString::number(kSession, 16).toStdString();
  infoKey = kKeyHex;
  infoDelay = 300ms;

  relayWindow("proxy");
  // No recordings from a test; the rest is the window's own configuration.
  ui->relay->opts.editProxy = [](proxyrun::Config& c) { c.NoRecording = true; };
  ui->relay->opts.clock = nullptr;  // the uptime runs on the real clock here
  ASSERT_EQ(actionKind(), "hi");

  // The operator side, configured as the shell configures it.
  SessionValues sv{infoAddr, kSession, key, "u-1", ""};
  clientrun::Config clientCfg = clientConfigFor(sv, clientEnds);
  ScopePtr clientScope = Scope::NewRoot();
  std::unique_ptr<QThread> clientThread(
      QThread::create([&] { (void)clientrun::Start(clientScope, clientCfg); }));
  clientThread->start();
  const std::shared_ptr<void> stopClient(nullptr, [&](void*) {
    clientScope->Cancel();
    clientThread->wait();
  });

  click("relayAction");
  EXPECT_EQ(text("statusTitle"), "Connecting…");
  ASSERT_TRUE(eventually([&] { return ui->relayState == "relaying"; })) << lastLines();
  EXPECT_EQ(text("statusTitle"), "Relaying");
  EXPECT_EQ(ui->relay->link.droneAdv, true);

  // The strip turns green once both ends are registered and the peer is up.
  ASSERT_TRUE(eventually([&] { return stateOf("pathNode-post") == "active"; }, 30000))
      << "strip: field=" << stateOf("pathNode-field").toStdString()
      << " cloud=" << stateOf("pathNode-cloud").toStdString() << "\n" << lastLines();
  EXPECT_EQ(text("pathCaption"), "Command post connected on the far end");
  EXPECT_EQ(stateOf("pathLink-field"), "ok");
  EXPECT_EQ(stateOf("pathLink-post"), "ok");
  EXPECT_TRUE(ui->meshCloudUp.load());

  // Telemetry: the drone's heartbeats reach the ground station.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& d : gcs.Got()) {
          auto m = mavlink::Parse(d.bytes);
          if (m && m->MsgID == mavlink::MsgHeartbeat && m->SysID == 1) return true;
        }
        return false;
      },
      20000))
      << "no drone heartbeat at the ground station; it got " << gcs.Got().size()
      << " datagrams\n" << lastLines();

  // Video: ffmpeg pushes to the window's sink; RTP reaches the ground station's video port.
  testsupport::FFmpegRTPSender camera;
  testsupport::RTPSendOptions o;
  o.clip = clip;
  o.port = sink;
  ASSERT_TRUE(camera.Start(o, &err)) << err.toStdString();
  ASSERT_TRUE(eventually([&] { return groundVideo.Got().size() > 50; }, 30000))
      << "video datagrams at the ground station: " << groundVideo.Got().size()
      << "; ffmpeg: " << camera.Stderr().right(300).toStdString() << "\n" << lastLines();

  // The drone's MAVLink port is not 14550, so the card is the advanced form, which shows no
  // hints; the sink's text is read where the simple form's hint takes it from.
  auto hint = [&] {
    settle();
    return sinkStatusText(*ui);
  };
  int first = -1;
  ASSERT_TRUE(eventually([&] { return (first = packetsIn(hint())) > 0; }, 20000))
      << hint().toStdString();
  ASSERT_TRUE(eventually([&] { return packetsIn(hint()) > first; }, 20000)) << hint().toStdString();
  const QString up = text("statusSubtitle");
  ASSERT_TRUE(eventually([&] { return text("statusSubtitle") != up; }, 10000)) << up.toStdString();
  EXPECT_TRUE(text("statusSubtitle").startsWith("up 00:0")) << text("statusSubtitle").toStdString();
  saveShot("relay-scenario-relaying");

  // The operator holds "↑" on the manual pad: through the client engine, the relay and the
  // drone-side engine the simulated drone reads full pitch forward, then centre after release.
  QWidget* pitchUp = op.find(QStringLiteral("pad-pitch-up"));
  ASSERT_NE(pitchUp, nullptr);
  op.win->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(op.win.get()));
  const std::size_t before = out.Lines().size();
  QTest::mousePress(pitchUp, Qt::LeftButton, {}, pitchUp->rect().center());
  std::size_t forward = 0;
  const bool pitched = eventually(
      [&] { return hasLine(out.Lines(), before, "[sim/mavlink] MANUAL_CONTROL x=1000 ", "", &forward); },
      20000);
  if (pitched) {
    if (QWidget* opBody = op.win->centralWidget()) {
      EXPECT_TRUE(opBody->grab().save(artifactPath("relay-scenario-pad-held")));
    }
  }
  QTest::mouseRelease(pitchUp, Qt::LeftButton, {}, pitchUp->rect().center());
  ASSERT_TRUE(pitched) << "no MANUAL_CONTROL x=1000 at the drone; its lines since the press ("
                       << out.Lines().size() - before << "):\n" << tail(out.Lines())
                       << "window log:\n" << lastLines();
  EXPECT_NE(out.Lines()[forward].find("(\u2191pitch-fwd)"), std::string::npos) << out.Lines()[forward];
  ASSERT_TRUE(eventually(
      [&] { return hasLine(out.Lines(), forward + 1, "[sim/mavlink] MANUAL_CONTROL x=0 ", "(center)"); },
      20000))
      << "no centre frame at the drone after release; its last lines:\n" << tail(out.Lines())
      << "window log:\n" << lastLines();

  // Stop: idle at once, the engine returns, and it said goodbye exactly once.
  click("relayAction");
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_EQ(text("statusTitle"), "Idle");
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }, 15000)) << lastLines();
  int byes = 0;
  for (const auto& d : server.Datagrams()) {
    byes += d.header.valid && d.header.type == fakewire::TypeDisconnect && d.role == fakewire::RoleProxy;
  }
  EXPECT_EQ(byes, 1) << lastLines();
  EXPECT_FALSE(ui->meshCloudUp.load());
}

}  // namespace
}  // namespace quibo::gui::testing
