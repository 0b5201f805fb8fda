// The Bluetooth path end to end over a scripted central (this machine has no adapter): the scan
// finds the radio, the connect loop runs the real BLE link, readings and positions reach the fake
// relay server through the mesh-only session, and Disconnect ends both.
#ifdef QUIBO_GUI_BLUETOOTH
#include <QAbstractEventDispatcher>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "mesh_relay_fixture.h"
#include "quibo-gui/mesh/ble.h"
#include "sensormesh/bletransport/bletransport.h"
#include "support/fake_ble_central.h"

namespace quibo::gui::testing {
namespace {

struct MeshBLEScenario : MeshRelay {
  testsupport::FakeBleCentral central;
  std::atomic<QThread*> linkThread{nullptr};
  std::atomic<int> subscribed{0};
  std::atomic<int> linksEnded{0};

  void tweak(MeshOptions& o) override {
    MeshRelay::tweak(o);
    o.links.runBLE = [this, run = meshBLERunOver(central)](const MeshPeer& peer, sensormesh::Model& m,
                                                            sensormesh::FrameCallback onFrame, ScopePtr stop) {
      linkThread.store(QThread::currentThread());
      run(peer, m, std::move(onFrame), std::move(stop));
      ++linksEnded;
    };
  }

  // The central is used on the link's thread only: the test's calls are posted there.
  void onLinkThread(std::function<void()> fn) {
    QMetaObject::invokeMethod(linkThread.load()->eventDispatcher(), std::move(fn));
  }
};

TEST_F(MeshBLEScenario, ReadingsReachTheRelayServerAndDisconnectEndsBoth) {
  QTimer::singleShot(0, [&] {
    central.Advertise({"C0:FF:EE:00:00:23", "MeshCore-field", -61, {bletransport::serviceUUIDText}});
  });
  Result<std::vector<MeshPeer>> peers = meshScanBLEOver(central, std::chrono::milliseconds(300));
  ASSERT_TRUE(peers) << peers.error().Message();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Name, "MeshCore-field");
  EXPECT_EQ((*peers)[0].RSSI, -61);

  ensureMeshModel(*ui);
  startMeshConnect(*ui);
  selectBLETransport(*ui);
  ui->mesh->blePeer.store(std::make_shared<const MeshPeer>((*peers)[0]));
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] {
    if (linkThread.load()) onLinkThread([this] { subscribed.store(central.subscribed ? 1 : 0); });
    return subscribed.load() == 1;
  })) << meshConnState(*ui).state << " " << meshConnState(*ui).subtitle;
  ASSERT_TRUE(eventually([&] { return meshForwarding(*ui) && ui->meshCloudUp.load(); }))
      << server.Count() << " datagrams at the server";

  onLinkThread([this] {
    central.Notify(telemetryFrom(0xab, 0xcd, 0xef));
    mf::ContactSpec dock{mf::KeyOf(0x11, 0x22, 0x33), 1, "Dock", 52.5, 13.25, 0x8A};
    central.Notify(mf::Contact(dock));
  });
  ASSERT_TRUE(waitForReadingAndPosition())
      << server.Count() << " datagrams at the server; console:\n" << consoleText();
  EXPECT_EQ(nodesOf(56).front(), "abcdef");
  EXPECT_EQ(nodesOf(57).front(), "112233");
  EXPECT_EQ(meshConnState(*ui).state, "connected") << meshConnState(*ui).subtitle;
  EXPECT_EQ(central.connectedTo.front(), "C0:FF:EE:00:00:23");

  meshDisconnect(*ui);
  EXPECT_FALSE(meshForwarding(*ui));
  ASSERT_TRUE(eventually([&] { return linksEnded.load() == 1; })) << consoleText();
  EXPECT_EQ(meshConnState(*ui).state, "disconnected");
  EXPECT_EQ(central.connects, 1);

  // The tab as the user reaches it: by the tab bar.
  signedIn("proxy");
  showWindow();
  QWidget* tab = find(QStringLiteral("tab-mesh"));
  ASSERT_TRUE(tab);
  QTest::mouseClick(tab, Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  EXPECT_NE(find(QStringLiteral("meshLeft")), nullptr);
  saveShot(QStringLiteral("mesh-tab-after-ble-scenario"));
  EXPECT_GE(central.disconnects, 1) << central.connects << " connects; console:\n" << consoleText();
}

}  // namespace
}  // namespace quibo::gui::testing
#endif
