// The gateway panel against real peers: the fake companion radio on a socat pseudo-terminal pair
// for USB, and the real Bluetooth scan and link over scripted centrals (this machine has no
// adapter). Connect, then switch to Bluetooth, pick the gateway, and lose it.
#ifdef QUIBO_GUI_BLUETOOTH
#include <QRadioButton>
#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>

#include "mesh_gateway_fixture.h"
#include "quibo-gui/mesh/ble.h"
#include "sensormesh/bletransport/bletransport.h"
#include "support/fake_ble_central.h"
#include "support/fake_radio.h"

namespace quibo::gui::testing {
namespace {

// Walks the gateway panel through one long session in which the link code is real and only the far
// ends are faked. tweak keeps the base fixture's timings and recorded dialogs but puts back the
// real serial link, and runs the Bluetooth scan and link over fake centrals. Two gates make the
// short-lived states visible: holdUsb under gateMu stops the USB scan and holdScan under scanMu
// the Bluetooth scan. The test checks and saves the panel at each gate before opening it. Screen
// changes are awaited with until, which settles the GUI on each poll.
struct MeshGatewayScenario : MeshGatewayFixture {
  testsupport::SocatPty pty;
  testsupport::FakeBleCentral central;  // the link's: touched on the link's thread only
  std::atomic<QThread*> linkThread{nullptr};
  std::atomic<int> subscribed{0};
  // The first USB scan waits until the test has seen "Searching…".
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool holdUsb = true;
  std::atomic<bool> usbWaiting{false};

  void tweak(MeshOptions& o) override {
    // The base goes first because it assigns the same link functions; called later, it would
    // overwrite the real ones set here.
    MeshGatewayFixture::tweak(o);
    const std::string hostPath = pty.HostPath();
    o.links.scan = [this, hostPath](int baud) {
      {
        std::unique_lock lock(gateMu);
        usbWaiting = true;
        gateCv.wait(lock, [&] { return !holdUsb; });
      }
      // Counted only after the gate opens, so a held scan shows in usbWaiting and not in usbScans.
      ++usbScans;
      return scanOnly(hostPath, baud);
    };
    o.links.runSerial = MeshLinks{}.runSerial;  // the real serial link
    o.links.runBLE = [this, run = meshBLERunOver(central)](const MeshPeer& peer, sensormesh::Model& m,
                                                            sensormesh::FrameCallback onFrame, ScopePtr stop) {
      // Remembered so that the test can later read the central on the thread that owns it.
      linkThread.store(QThread::currentThread());
      ++bleRuns;
      run(peer, m, std::move(onFrame), std::move(stop));
    };
    // The real scan over a central of its own that hears three gateways.
    o.links.scanBLE = [this](std::chrono::nanoseconds d) {
      {
        std::unique_lock lock(scanMu);
        ++bleScans;
        scanCv.notify_all();
        scanCv.wait(lock, [&] { return !holdScan; });
      }
      testsupport::FakeBleCentral c;
      const std::string svc = bletransport::serviceUUIDText;
      // A zero timer fires only once this thread's event loop runs, so the gateways are heard
      // after the scan below has begun and not before it listens.
      QTimer::singleShot(0, [&c, svc] {
        c.Advertise({"AA:00:00:00:00:80", "Far buoy", -80, {svc}});
        c.Advertise({"C4:DE:E2:11:22:33", "", -55, {svc}});
        c.Advertise({"BB:00:00:00:00:67", "Dock", -67, {svc}});
      });
      return meshScanBLEOver(c, d);
    };
  }

  void releaseUsb() {
    {
      std::lock_guard lock(gateMu);
      holdUsb = false;
    }
    gateCv.notify_all();
  }
  void TearDown() override {
    // A test that ended early may have left the USB scan waiting at the gate, and it must be freed
    // before the base shuts things down.
    releaseUsb();
    MeshGatewayFixture::TearDown();
  }
  bool until(const std::function<bool()>& shown) {
    return eventually([&] {
      settle();
      return shown();
    });
  }
  QString flatSubtitle() const { return subtitle().replace(QLatin1Char('\n'), QLatin1Char(' ')); }
};

TEST_F(MeshGatewayScenario, ConnectOverUsbThenSwitchToBluetoothPickAndLoseTheLink) {
  if (!pty.Ok()) GTEST_SKIP() << "socat: " << pty.Error();
  // The radio opens one end of the pseudo-terminal pair and the scan is given the other, so the
  // serial link talks to it as to a device.
  testsupport::FakeRadio radio(pty.RadioPath());
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();
  // This test needs the real connect loop, which the base helper leaves off unless asked.
  openMeshTab(true);
  ASSERT_EQ(actionLabel(), QStringLiteral("Connect"));
  clickAction();

  ASSERT_TRUE(eventually([&] { return usbWaiting.load(); }));
  refresh();
  EXPECT_EQ(title(), QStringLiteral("Searching…"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Cancel"));
  shotPanel(QStringLiteral("mesh-scenario-1-searching"));

  releaseUsb();
  ASSERT_TRUE(until([&] { return title() == QStringLiteral("Gateway connected"); }))
      << title().toStdString() << " / " << subtitle().toStdString() << "; radio: " << radio.Dump();
  EXPECT_EQ(flatSubtitle(), QStringLiteral("ttyUSBfake0 · MeshCore companion · USB-CDC"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Disconnect"));
  shotPanel(QStringLiteral("mesh-scenario-2-usb-connected"));

  // Set before the click, because choosing Bluetooth starts the scan at once.
  holdScan = true;
  click(button<QRadioButton>("meshTransportBLE"));
  // The scan counts itself before it waits, so a count of one means it is now held and the
  // scanning text can be checked.
  ASSERT_TRUE(eventually([&] { return scansSoFar() == 1; }));
  refresh();
  EXPECT_EQ(title(), QStringLiteral("Scanning Bluetooth…"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Scanning…"));
  shotPanel(QStringLiteral("mesh-scenario-3-scanning"));
  releaseScan();
  ASSERT_TRUE(scanShown()) << errors.size() << " errors";
  ASSERT_NE(picker(), nullptr) << (errors.empty() ? "" : errors[0]);
  std::vector<QAbstractButton*> peers = pickerPeers();
  ASSERT_EQ(peers.size(), 3u);
  // The gateways were advertised at -80, -55 and -67 dBm, but the picker lists the strongest
  // first. This one sent no name, so it is shown by the first three bytes of its address.
  EXPECT_EQ(peers[0]->text(), QStringLiteral("gateway C4:DE:E2   ·   -55 dBm"));
  EXPECT_EQ(peers[1]->text(), QStringLiteral("Dock   ·   -67 dBm"));
  EXPECT_EQ(peers[2]->text(), QStringLiteral("Far buoy   ·   -80 dBm"));
  EXPECT_TRUE(picker()->grab().save(artifactPath(QStringLiteral("mesh-scenario-4-picker"))));

  click(peers[0]);
  ASSERT_TRUE(until([&] { return flatSubtitle() == QStringLiteral("gateway C4:DE:E2 · MeshCore companion · Bluetooth"); }))
      << title().toStdString() << " / " << subtitle().toStdString();
  EXPECT_EQ(title(), QStringLiteral("Gateway connected"));
  EXPECT_TRUE(button("meshTransportBLE")->isChecked());
  ASSERT_TRUE(eventually([&] {
    if (QThread* t = linkThread.load()) {
      // The central belongs to the link's thread, so its flag is read there and handed back
      // through an atomic. The call is queued to that thread, so a later poll usually sees the
      // result; until the link has started, t is null and the poll just repeats.
      std::function<void()> read = [this] { subscribed.store(central.subscribed ? 1 : 0); };
      QMetaObject::invokeMethod(t->eventDispatcher(), std::move(read));
    }
    return subscribed.load() == 1;
  }));
  shotPanel(QStringLiteral("mesh-scenario-5-ble-connected"));

  // The central stays silent past the liveness limit.
  clock.Advance(meshBLELiveness() + std::chrono::seconds(1));
  // The fake clock was moved one second past the limit, so the loss is noticed without real
  // waiting.
  ASSERT_TRUE(until([&] { return title() == QStringLiteral("Reconnecting…"); })) << title().toStdString();
  EXPECT_EQ(flatSubtitle(), QStringLiteral("gateway C4:DE:E2 · Bluetooth link lost — re-establishing"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Disconnect"));
  shotPanel(QStringLiteral("mesh-scenario-6-reconnecting"));

  clickAction();
  EXPECT_EQ(title(), QStringLiteral("Gateway disconnected"));
  // Disconnecting also puts the transport choice back to USB.
  EXPECT_TRUE(button("meshTransportUSB")->isChecked());
  // The lost link was not started a second time before the disconnect, so one run covers both the
  // connected and the reconnecting state.
  EXPECT_EQ(bleRuns.load(), 1);
}

}  // namespace
}  // namespace quibo::gui::testing
#endif
