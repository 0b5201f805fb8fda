// The node table against real links: the fake companion radio on a socat pseudo-terminal (USB)
// and the scripted Bluetooth central. The table lists what the radio reports; "✕" sends the
// remove-contact command down the link, and the row stays gone when the radio reports the node
// again.
#include <QTest>

#include "mesh_fixture.h"
#include "quibo-gui/mesh/link_diagram.h"
#include "quibo-gui/mesh/node_table.h"
#include "sensormesh/commands.h"
#include "sensormesh/serial.h"
#include "support/fake_radio.h"
#ifdef QUIBO_GUI_BLUETOOTH
#include <QAbstractEventDispatcher>
#include <QThread>

#include "quibo-gui/mesh/ble.h"
#include "support/fake_ble_central.h"
#endif

namespace quibo::gui::testing::mesh_table_scenario_test {
namespace {

// The remove-contact payload as the radio reads it: code 0x0F and the 32-byte key.
Bytes removePayload(const mf::Key& k) {
  Bytes b(1 + k.size());
  b[0] = 0x0F;
  std::copy(k.begin(), k.end(), b.begin() + 1);
  return b;
}

std::string hex6(const mf::Key& k) {
  char buf[7];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", k[0], k[1], k[2]);
  return buf;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

struct MeshTableOverLinks : MeshFixture {
  void SetUp() override {
    MeshFixture::SetUp();
    if (HasFatalFailure()) return;
    (void)sensormesh::outbound().Drain();
  }
  void TearDown() override {
    if (ui) stopMeshTasks(*ui);
    (void)sensormesh::outbound().Drain();
    MeshFixture::TearDown();
  }

  meshNodeTable* showTable() {
    signedIn("proxy");
    showWindow();
    ui->showTab("mesh");
    settle();
    return find<meshNodeTable>(QStringLiteral("meshNodeTable"));
  }

  // Until the table, refreshed each time, satisfies pred.
  bool tableShows(meshNodeTable* t, const std::function<bool(const std::vector<std::string>&)>& pred) {
    return eventually([&] {
      t->refresh();
      return pred(t->rowIds());
    });
  }
};

struct MeshTableSerial : MeshTableOverLinks {
  testsupport::SocatPty pty;

  void tweak(MeshOptions& o) override {
    const std::string host = pty.HostPath();
    o.links.scan = [host](int baud) { return scanOnly(host, baud); };
  }
};

TEST_F(MeshTableSerial, ConnectSeeNodesRemoveOneAndItStaysGone) {
  if (!pty.Ok()) GTEST_SKIP() << "socat: " << pty.Error();
  const mf::Key gw = mf::KeyOf(0x11, 0x22, 0x33), stored = mf::KeyOf(0xb0, 0x01, 0x02),
                heard = mf::KeyOf(0xc0, 0x03, 0x04), later = mf::KeyOf(0xd0, 0x05, 0x06);
  testsupport::FakeRadioConfig rc;
  mf::SelfInfoSpec si;
  si.key = gw;
  si.name = "gw";
  rc.selfInfo = mf::SelfInfo(si);
  rc.replies[0x04] = {{2, 1, 0, 0, 0}, mf::Contact({stored, 4, "buoy-stored", 0, 0, 3}),
                      {4, 0, 0, 0, 0}};
  testsupport::FakeRadio radio(pty.RadioPath(), rc);
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();

  meshNodeTable* table = showTable();
  ASSERT_NE(table, nullptr);
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] { return meshConnState(*ui).state == "connected"; }))
      << meshConnState(*ui).state << " " << meshConnState(*ui).subtitle;
  EXPECT_EQ(meshConnState(*ui).title, "Gateway connected");
  EXPECT_EQ(meshConnState(*ui).subtitle.rfind("ttyUSBfake0", 0), 0u) << meshConnState(*ui).subtitle;

  radio.Push(mf::Contact({heard, 4, "buoy-heard", 51.5, -0.12, 0x8A}));
  ASSERT_TRUE(tableShows(table, [&](const std::vector<std::string>& ids) {
    return has(ids, hex6(stored)) && has(ids, hex6(heard));
  })) << radio.Dump();
  EXPECT_TRUE(table->hasSelfRow());
  EXPECT_TRUE(table->cellsOf(hex6(stored))->cached) << "a stored contact never heard";
  EXPECT_FALSE(table->cellsOf(hex6(heard))->cached);
  // The link card counts the one heard sensor (not the stored contact, not the gateway).
  ui->hooks.refreshMeshLink(*ui);
  auto* card = ui->meshLinkHost->findChild<meshLinkDiagram*>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->row().sensors, "active");
  EXPECT_EQ(card->caption().text.rfind("Hearing 1 mesh sensor over LoRa · ", 0), 0u)
      << card->caption().text;
  saveShot(QStringLiteral("mesh-table-over-pty"));

  const QRect cross = table->crossRect(hex6(heard));
  ASSERT_FALSE(cross.isEmpty());
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cross.center());
  EXPECT_FALSE(has(table->rowIds(), hex6(heard)));
  // The radio reads '<', 33 as u16 LE, then the payload: 3C 21 00 0F + key.
  ASSERT_TRUE(radio.WaitForCommands([&](const std::vector<Bytes>& c) {
    return std::find(c.begin(), c.end(), removePayload(heard)) != c.end();
  })) << radio.Dump();

  // The radio reports the node again, then a new one: the new one shows, the removed one not.
  radio.Push(mf::Contact({heard, 4, "buoy-heard", 51.5, -0.12, 0x8A}));
  radio.Push(mf::Advert(heard));
  radio.Push(mf::Advert(later));
  ASSERT_TRUE(tableShows(table, [&](const std::vector<std::string>& ids) {
    return has(ids, hex6(later));
  })) << radio.Dump();
  EXPECT_FALSE(has(table->rowIds(), hex6(heard)));
  EXPECT_TRUE(has(table->rowIds(), hex6(stored)));
  meshDisconnect(*ui);
}

// A USB radio under a Linux name and a macOS name. Qt lists a device as its bare name and its
// system location ("ttyACM0", "/dev/ttyACM0"); a socat pty is never in its list (nor can a
// QSerialPortInfo be made for one), so the lister gets the pair as Qt would give it for the
// pty's linked path and applies the same rule as for a listed device.
struct MeshTableSerialNamed : MeshTableOverLinks, ::testing::WithParamInterface<const char*> {
  testsupport::SocatPty pty{GetParam()};

  void tweak(MeshOptions& o) override {
    const std::string listed = sensormesh::serialPortLocation(GetParam(), pty.HostPath());
    o.links.scan = [listed](int baud) { return scanOnly(listed, baud); };
  }
};

TEST_P(MeshTableSerialNamed, ConnectedUnderTheDevicesName) {
  if (!pty.Ok()) GTEST_SKIP() << "socat: " << pty.Error();
  const mf::Key heard = mf::KeyOf(0xc0, 0x03, 0x04);
  testsupport::FakeRadio radio(pty.RadioPath());
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();

  meshNodeTable* table = showTable();
  ASSERT_NE(table, nullptr);
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] { return meshConnState(*ui).state == "connected"; }))
      << meshConnState(*ui).state << " " << meshConnState(*ui).subtitle << "; radio: "
      << radio.Dump();
  EXPECT_EQ(ui->mesh->model.load()->SourceStr(), "gateway " + pty.HostPath());
  EXPECT_EQ(meshConnState(*ui).title, "Gateway connected");
  EXPECT_EQ(meshConnState(*ui).subtitle,
            meshShortPort(GetParam()) + " · MeshCore companion · USB-CDC");

  // A heard sensor on a connected link: the table polls, the link card counts it.
  radio.Push(mf::Contact({heard, 4, "buoy-heard", 51.5, -0.12, 0x8A}));
  ASSERT_TRUE(tableShows(table, [&](const std::vector<std::string>& ids) {
    return has(ids, hex6(heard));
  })) << radio.Dump();
  EXPECT_TRUE(table->polling());
  ui->hooks.refreshMeshLink(*ui);
  auto* card = ui->meshLinkHost->findChild<meshLinkDiagram*>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->row().sensors, "active");
  saveShot(QStringLiteral("mesh-table-over-pty-") + meshShortPort(GetParam()).c_str());
  meshDisconnect(*ui);
}

INSTANTIATE_TEST_SUITE_P(LinuxAndMacOS, MeshTableSerialNamed,
                         ::testing::Values("ttyACM0", "cu.usbmodem1101"));

#ifdef QUIBO_GUI_BLUETOOTH
struct MeshTableBLE : MeshTableOverLinks {
  testsupport::FakeBleCentral central;
  std::atomic<QThread*> linkThread{nullptr};
  std::atomic<int> subscribed{0};

  void tweak(MeshOptions& o) override {
    o.links.runBLE = [this, run = meshBLERunOver(central)](const MeshPeer& peer,
                                                            sensormesh::Model& m,
                                                            sensormesh::FrameCallback onFrame,
                                                            ScopePtr stop) {
      linkThread.store(QThread::currentThread());
      run(peer, m, std::move(onFrame), std::move(stop));
    };
  }
  // The central is used on the link's thread only.
  void onLinkThread(std::function<void()> fn) {
    QMetaObject::invokeMethod(linkThread.load()->eventDispatcher(), std::move(fn));
  }
  // A copy of what the central was written, taken on the link's thread.
  std::vector<Bytes> writes() {
    struct copy {
      std::mutex mu;
      std::vector<Bytes> out;
      bool done = false;
    };
    auto c = std::make_shared<copy>();
    onLinkThread([this, c] {
      std::lock_guard lock(c->mu);
      c->out = central.writes;
      c->done = true;
    });
    if (!eventually([&] {
          std::lock_guard lock(c->mu);
          return c->done;
        })) {
      return {};
    }
    std::lock_guard lock(c->mu);
    return c->out;
  }
};

TEST_F(MeshTableBLE, RemoveReachesTheCentralWithoutTheSerialHeader) {
  const mf::Key buoy = mf::KeyOf(0xe0, 0x07, 0x08);
  meshNodeTable* table = showTable();
  ASSERT_NE(table, nullptr);
  selectBLETransport(*ui);
  MeshPeer peer;
  peer.Name = "MeshCore-field";
  peer.ID = "C0:FF:EE:00:00:23";
  peer.addr = peer.ID;
  peer.RSSI = -55;
  ui->mesh->blePeer.store(std::make_shared<const MeshPeer>(peer));
  meshReconnect(*ui);
  ASSERT_TRUE(eventually([&] {
    if (linkThread.load()) onLinkThread([this] { subscribed.store(central.subscribed ? 1 : 0); });
    return subscribed.load() == 1;
  })) << meshConnState(*ui).state << " " << meshConnState(*ui).subtitle;

  onLinkThread([this, buoy] { central.Notify(mf::Contact({buoy, 4, "buoy-ble", 0, 0, 0x8A})); });
  ASSERT_TRUE(tableShows(table, [&](const std::vector<std::string>& ids) { return has(ids, hex6(buoy)); }));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->crossRect(hex6(buoy)).center());
  EXPECT_TRUE(table->rowIds().empty());
  std::vector<Bytes> got;
  ASSERT_TRUE(eventually([&] {
    got = writes();
    return std::find(got.begin(), got.end(), removePayload(buoy)) != got.end();
  })) << got.size() << " writes";
  const auto it = std::find(got.begin(), got.end(), removePayload(buoy));
  EXPECT_EQ(it->size(), 33u);
  meshDisconnect(*ui);
}
#endif

}  // namespace
}  // namespace quibo::gui::testing::mesh_table_scenario_test
