// The Bluetooth scan and the peer picker: strongest first, names as given, one scan at a time,
// Cancel changes nothing, a pick makes the connect loop run the Bluetooth link, and the failed and
// empty scans' dialogs.
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "mesh_gateway_fixture.h"
#include "quibo-gui/kit/palette.h"

#ifdef QUIBO_GUI_BLUETOOTH
#include "quibo-gui/mesh/ble.h"
#include "sensormesh/bletransport/bletransport.h"
#include "support/fake_ble_central.h"
#endif

namespace quibo::gui::testing {
namespace {

// Drives a Bluetooth scan from the switch or the card's button to its outcome: a picker, a
// message, or a notice in the card. MeshPicker tests scan over the fixture's scanResult,
// MeshPickerCentral tests over a scripted radio. Two values in ui->mesh hold the choice,
// bleSelected for the transport and blePeer for the gateway, and Bluetooth with no peer is the
// pending state. A scan runs off the window's thread, so the tests poll with eventually and call
// settle to let the window catch up.
const char kNoGateway[] =
    "No MeshCore gateway is advertising over Bluetooth.\nMake sure the gateway is powered and in range.";

struct MeshPicker : MeshGatewayFixture {
  void SetUp() override {
    MeshGatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    // Given as -80, -55, -67, so a list shown unsorted fails the order checks. One peer has no
    // name, and one name holds an ampersand and tags that must show as plain text.
    scanResult = std::vector<MeshPeer>{
        {"Far buoy", "AA:00:00:00:00:80", "AA:00:00:00:00:80", -80},
        {"", "C4:DE:E2:11:22:33", "C4:DE:E2:11:22:33", -55},
        {"Dock & <b>Pier</b>", "BB:00:00:00:00:67", "BB:00:00:00:00:67", -67},
    };
  }

  // Bluetooth on the switch, and the picker its scan brings up.
  QDialog* switchToBluetooth() {
    click(button<QRadioButton>("meshTransportBLE"));
    // scanShown is also true when the scan ended in a message, so picker() can still give null and
    // callers check the result.
    if (!scanShown()) return nullptr;
    return picker();
  }
  QStringList peerTexts() const {
    QStringList out;
    for (QAbstractButton* b : pickerPeers()) out << b->text();
    return out;
  }
};

TEST(MeshPickerText, LabelAndStrengthWithAmpersandsDoubled) {
  struct Case {
    MeshPeer peer;
    const char* want;
  };
  // A peer with no name is called by the first eight characters of its address, C4:DE:E2 from
  // C4:DE:E2:11:22:33, or by the whole of a shorter one. Ampersands are doubled because button
  // text takes a single one as a shortcut mark, so && becomes &&&&.
  const Case cases[] = {
      {{"MeshCore-field", "C0:FF:EE:00:00:23", "", -61}, "MeshCore-field   ·   -61 dBm"},
      {{"", "C4:DE:E2:11:22:33", "", -55}, "gateway C4:DE:E2   ·   -55 dBm"},
      {{"", "C4:DE", "", 0}, "gateway C4:DE   ·   0 dBm"},
      {{"R&D && more", "AA:BB:CC:DD:EE:FF", "", -100}, "R&&D &&&& more   ·   -100 dBm"},
      {{"Bóia 🌊", "AA:BB:CC:DD:EE:FF", "", -7}, "Bóia 🌊   ·   -7 dBm"},
  };
  for (const Case& c : cases) EXPECT_EQ(meshPickerText(c.peer).toStdString(), c.want);
}

TEST_F(MeshPicker, ListsTheGatewaysStrongestFirstAndAPickSelectsBluetooth) {
  openMeshTab();
  QDialog* dlg = switchToBluetooth();
  ASSERT_NE(dlg, nullptr) << errors.size() << " errors, " << infos.size() << " infos";
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Connect over Bluetooth"));
  EXPECT_FALSE(dlg->isModal());
  EXPECT_EQ(peerTexts(), (QStringList{QStringLiteral("gateway C4:DE:E2   ·   -55 dBm"),
                                      QStringLiteral("Dock && <b>Pier</b>   ·   -67 dBm"),
                                      QStringLiteral("Far buoy   ·   -80 dBm")}));
  EXPECT_EQ(cardState(), QStringLiteral("ble_pending"));  // Bluetooth chosen, no gateway picked yet
  EXPECT_TRUE(dlg->grab().save(artifactPath(QStringLiteral("mesh-ble-picker"))));
  saveShot(QStringLiteral("mesh-ble-picker-over-window"));

  // A stored scan result and a paused loop are set up first, so that the checks below show the
  // pick clearing both.
  ui->mesh->lastScan.store(std::make_shared<const sensormesh::GatewayScan>());
  ui->mesh->paused = true;
  // Index 1 in the sorted list is the -67 peer, which is last in scanResult: the pick must go by
  // what is shown.
  click(pickerPeers()[1]);
  EXPECT_EQ(picker(), nullptr);
  std::shared_ptr<const MeshPeer> peer = ui->mesh->blePeer.load();
  ASSERT_NE(peer, nullptr);
  // The stored name is the one the radio gave, without the doubling done for the button.
  EXPECT_EQ(peer->Name, "Dock & <b>Pier</b>");
  EXPECT_EQ(peer->ID, "BB:00:00:00:00:67");
  EXPECT_EQ(peer->RSSI, -67);
  EXPECT_TRUE(ui->mesh->bleSelected.load());
  EXPECT_FALSE(ui->mesh->paused.load());
  EXPECT_EQ(ui->mesh->lastScan.load(), nullptr);
  EXPECT_TRUE(button("meshTransportBLE")->isChecked());
}

TEST_F(MeshPicker, CancelLeavesBluetoothPendingWithItsScanButton) {
  openMeshTab();
  ASSERT_NE(switchToBluetooth(), nullptr);
  click(button("meshPickerCancel"));
  EXPECT_EQ(picker(), nullptr);
  EXPECT_EQ(ui->mesh->blePeer.load(), nullptr);
  EXPECT_TRUE(ui->mesh->bleSelected.load());
  refresh();
  EXPECT_EQ(cardState(), QStringLiteral("ble_pending"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Scan"));
  shotPanel(QStringLiteral("mesh-gateway-ble-pending-after-cancel"));

  // "Scan" tries again.
  clickAction();
  ASSERT_TRUE(eventually([&] {
    settle();
    return picker() != nullptr;
  }));
  EXPECT_EQ(scansSoFar(), 2);
}

TEST_F(MeshPicker, NoSecondScanWhileOneRunsAndItsResultIsShownOnce) {
  openMeshTab();
  // Stages the blocked card by hand: started, not paused, and a last scan that found no ports.
  ui->mesh->paused = false;
  ui->mesh->started = true;
  ui->mesh->lastScan.store(std::make_shared<const sensormesh::GatewayScan>(
      sensormesh::GatewayScan{sensormesh::ScanNoPorts, "", {}}));
  // Must be set before the click: the scan then stays open until releaseScan, which gives the
  // checks time to see the busy card.
  holdScan = true;
  refresh();
  ASSERT_EQ(actionLabel(), QStringLiteral("Bluetooth"));
  clickAction();  // the blocked card's "Bluetooth"
  ASSERT_TRUE(eventually([&] { return scansSoFar() == 1; }));
  refresh();
  EXPECT_EQ(title(), QStringLiteral("Scanning Bluetooth…"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Scanning…"));
  EXPECT_FALSE(ui->mesh->bleSelected.load());  // the scan alone changes no transport
  shotPanel(QStringLiteral("mesh-gateway-scanning-from-blocked"));

  click(button<QRadioButton>("meshTransportBLE"));  // would scan, but one runs
  meshScanBLE(*ui);
  EXPECT_TRUE(ui->mesh->bleSelected.load());
  releaseScan();
  ASSERT_TRUE(scanShown());
  // Gives a second scan or dialog the chance to turn up before the counts are read.
  settle();
  EXPECT_EQ(scansSoFar(), 1);
  EXPECT_EQ(pickers(), 1);
  EXPECT_EQ(peerTexts().size(), 3);
}

TEST_F(MeshPicker, CancelAfterAScanFromBlockedUsbLeavesTheUsbAttempts) {
  usbResult = {sensormesh::ScanNoPorts, "", {}};
  openMeshTab(true);
  ASSERT_EQ(actionLabel(), QStringLiteral("Connect"));
  clickAction();
  ASSERT_TRUE(eventually([&] {
    settle();
    return actionLabel() == QStringLiteral("Bluetooth");
  })) << title().toStdString();
  clickAction();
  ASSERT_TRUE(eventually([&] {
    settle();
    return picker() != nullptr;
  }));
  click(button("meshPickerCancel"));
  // Counted after Cancel, and three more are awaited: from 5 the count has to reach 8. One more
  // could be an attempt that was already under way.
  const int scans = usbScans.load();
  ASSERT_TRUE(eventually([&] { return usbScans.load() > scans + 2; }));
  EXPECT_FALSE(ui->mesh->bleSelected.load());
  EXPECT_EQ(bleRuns.load(), 0);
  refresh();
  EXPECT_EQ(cardState(), QStringLiteral("blocked"));
  EXPECT_TRUE(button<QRadioButton>("meshTransportUSB")->isChecked());

  // A pick after such a scan moves the switch and the loop to Bluetooth.
  clickAction();
  ASSERT_TRUE(eventually([&] {
    settle();
    return picker() != nullptr;
  }));
  // The strongest peer, the one with no name, hence the address in the subtitle below.
  click(pickerPeers()[0]);
  ASSERT_TRUE(eventually([&] { return bleRuns.load() == 1; }));
  ASSERT_TRUE(eventually([&] {
    settle();
    return title() == QStringLiteral("Gateway connected");
  })) << title().toStdString();
  EXPECT_EQ(subtitle(), QStringLiteral("gateway C4:DE:E2 ·\nMeshCore companion ·\nBluetooth"));
  EXPECT_TRUE(button<QRadioButton>("meshTransportBLE")->isChecked());
}

TEST_F(MeshPicker, AnEmptyScanSaysNoGatewayFound) {
  // Replaces the peers from SetUp; an empty list is a scan that worked, so it is reported as
  // information, not as an error.
  scanResult = std::vector<MeshPeer>{};
  openMeshTab();
  click(button<QRadioButton>("meshTransportBLE"));
  ASSERT_TRUE(scanShown());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].first, "No gateway found");
  EXPECT_EQ(infos[0].second, kNoGateway);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(picker(), nullptr);
  refresh();
  EXPECT_EQ(cardState(), QStringLiteral("ble_pending"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Scan"));
}

#ifdef QUIBO_GUI_BLUETOOTH
// The real scan over a scripted central, one per scan, on the scan's own thread.
struct MeshPickerCentral : MeshPicker {
  std::optional<Error> scanErr;
  std::vector<bletransport::Advertisement> adverts;

  void tweak(MeshOptions& o) override {
    // The base runs first, so the scanBLE set below is the one that stays.
    MeshPicker::tweak(o);
    o.links.scanBLE = [this](std::chrono::nanoseconds d) {
      testsupport::FakeBleCentral central;
      central.scanErr = scanErr;
      // Queued, not called: the adverts go out when the scan runs this thread's event loop, by
      // which time it is listening.
      QTimer::singleShot(0, [&] {
        for (const auto& a : adverts) central.Advertise(a);
      });
      return meshScanBLEOver(central, d);
    };
  }
};

// A failed Bluetooth scan never opens a dialog. The scan a switch to Bluetooth starts by itself
// says nothing beyond the card's "Select a gateway" and its "Scan" button, however often the user
// switches; a scan the user asks for with that button puts its error, after the words, under the
// card, until the next change.
TEST_F(MeshPickerCentral, AFailedScanShowsItsErrorInTheCardOnlyWhenAskedFor) {
  scanErr = Error::New("org.bluez.Error.NotReady: Resource Not Ready");
  openMeshTab();
  auto notice = [&] { return win->findChild<QWidget*>(QStringLiteral("meshBleScanNotice")); };
  auto scanEnded = [&] {
    return eventually([&] {
      settle();
      return !ui->mesh->bleScanning.load();
    });
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    click(button<QRadioButton>("meshTransportBLE"));
    ASSERT_TRUE(scanEnded());
    refresh();
    EXPECT_EQ(cardState(), QStringLiteral("ble_pending"));
    EXPECT_EQ(notice(), nullptr);
    // Back to USB, so that the next click on Bluetooth is a change again and starts a scan.
    click(button<QRadioButton>("meshTransportUSB"));
  }
  click(button<QRadioButton>("meshTransportBLE"));
  ASSERT_TRUE(scanEnded());
  refresh();
  clickAction();  // "Scan"
  ASSERT_TRUE(scanEnded());
  refresh();
  // errors.front() is evaluated only if the check fails, and then there is an element to show.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(infos.empty());
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(notice()->property("text").toString(),
            QStringLiteral("Bluetooth scan failed: org.bluez.Error.NotReady: Resource Not Ready"));
  EXPECT_EQ(cardState(), QStringLiteral("ble_pending"));
  EXPECT_EQ(actionLabel(), QStringLiteral("Scan"));
  shotPanel(QStringLiteral("mesh-gateway-ble-scan-failed"));
  click(button<QRadioButton>("meshTransportUSB"));
  refresh();
  EXPECT_EQ(notice(), nullptr);
}

TEST_F(MeshPickerCentral, OnlyRadiosWithTheServiceAreListedEachOnce) {
  const std::string svc = bletransport::serviceUUIDText;
  // Four adverts, two rows. The second one from C4:DE:E2:11:22:33 changes neither name nor
  // strength, so the row stays nameless at -55, not "late name" at -40. The headphones are the
  // strongest at -30 but carry another service, so they are left out.
  adverts = {{"AA:00:00:00:00:80", "Far buoy", -80, {svc}},
             {"C4:DE:E2:11:22:33", "", -55, {svc}},
             {"C4:DE:E2:11:22:33", "late name", -40, {svc}},
             {"DD:00:00:00:00:01", "headphones", -30, {"0000110b-0000-1000-8000-00805f9b34fb"}}};
  openMeshTab();
  click(button<QRadioButton>("meshTransportBLE"));
  ASSERT_TRUE(scanShown());
  EXPECT_EQ(peerTexts(), (QStringList{QStringLiteral("gateway C4:DE:E2   ·   -55 dBm"),
                                      QStringLiteral("Far buoy   ·   -80 dBm")}));
}
#endif

}  // namespace
}  // namespace quibo::gui::testing
