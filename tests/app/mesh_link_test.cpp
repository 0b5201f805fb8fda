// The mesh link card and the node table in the mesh column: made once, updated in place, kept
// across column rebuilds and tab switches with no growth in objects; screenshots of the card's
// six rows.
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include "mesh_fixture.h"
#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/mesh/link_diagram.h"
#include "quibo-gui/mesh/node_table.h"

namespace quibo::gui::testing {
namespace {

struct MeshLink : MeshFixture {
  std::string state = "idle";

  void SetUp() override {
    MeshFixture::SetUp();
    if (HasFatalFailure()) return;
    ui->hooks.meshConnState = [this](Ui&) {
      MeshConnStatus s;
      s.state = state;
      return s;
    };
    ensureMeshModel(*ui);
  }

  sensormesh::Model& model() { return *ui->mesh->model.load(); }
  void heard(std::uint8_t c) { model().Ingest(frame(mf::Advert(mf::KeyOf(0x5a, 0x00, c)))); }

  meshLinkDiagram* diagram() const {
    return ui->meshLinkHost ? ui->meshLinkHost->findChild<meshLinkDiagram*>() : nullptr;
  }

  // Every object under the mesh tab's workspace (both columns) and the holder of the kept
  // widgets, by class and name, sorted.
  QStringList objectNames() {
    settle();
    QWidget* ws = find(QStringLiteral("workspace-mesh"));
    EXPECT_NE(ws, nullptr);
    QList<QObject*> all = ws ? ws->findChildren<QObject*>() : QList<QObject*>();
    all += meshKeeper(*ui)->findChildren<QObject*>();
    QStringList names;
    for (QObject* o : all) {
      names << QString::fromLatin1(o->metaObject()->className()) + QLatin1Char(':') + o->objectName();
    }
    names.sort();
    return names;
  }
};

TEST_F(MeshLink, CardIsMadeOnceAndFollowsTheStateInPlace) {
  // Two columns, as two rebuilds make them.
  auto first = std::make_unique<QWidget>();
  ui->hooks.meshLinkPanel(*ui)->setParent(first.get());
  meshLinkDiagram* d = diagram();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption().text, "Gateway offline — mesh unavailable until reconnected");
  EXPECT_EQ(d->accessibleName(), QString::fromStdString(d->caption().text));

  state = "connected";
  heard(1);
  ui->hooks.refreshMeshLink(*ui);
  EXPECT_EQ(diagram(), d) << "updated in place, not rebuilt";
  EXPECT_EQ(d->row(), (meshLinkRow{"active", "ok", "active", "wait", "here"}));
  EXPECT_EQ(d->caption().text, "Hearing 1 mesh sensor over LoRa · cloud sync pending");

  // The own gateway is never counted; a second sensor makes the words plural.
  mf::SelfInfoSpec self;
  self.key = mf::KeyOf(0, 0, 1);
  model().Ingest(frame(mf::SelfInfo(self)));
  heard(2);
  ui->meshCloudUp.store(true);
  ui->hooks.refreshMeshLink(*ui);
  EXPECT_EQ(d->caption(), (meshLinkCaption{"Hearing 2 mesh sensors over LoRa · syncing to cloud", "green"}));

  // 121 s on, both drop out.
  clock.Advance(std::chrono::seconds(121));
  ui->hooks.refreshMeshLink(*ui);
  EXPECT_EQ(d->caption().text, "No mesh sensors heard yet · syncing to cloud");

  // A rebuilt column takes the same card; the old column's deletion leaves it alone.
  auto second = std::make_unique<QWidget>();
  QWidget* box = ui->hooks.meshLinkPanel(*ui);
  box->setParent(second.get());
  first.reset();
  EXPECT_EQ(diagram(), d);
  EXPECT_EQ(ui->meshLinkHost->parentWidget(), box);
  second.reset();
  EXPECT_EQ(diagram(), d);
  EXPECT_EQ(ui->meshLinkHost->parentWidget(), meshKeeper(*ui));
}

TEST_F(MeshLink, ScreenshotsOfTheSixRows) {
  struct Case {
    const char* name;
    std::string state;
    int heard;
    bool cloud;
    meshLinkRow row;
  } cases[] = {
      {"connected-heard-cloud", "connected", 2, true, {"active", "ok", "active", "ok", "active"}},
      {"connected-heard-nocloud", "connected", 1, false, {"active", "ok", "active", "wait", "here"}},
      {"connected-none-cloud", "connected", 0, true, {"idle", "wait", "here", "ok", "active"}},
      {"connected-none-nocloud", "connected", 0, false, {"idle", "wait", "here", "wait", "here"}},
      {"searching", "searching", 0, false, {"idle", "wait", "here", "down", "off"}},
      {"offline", "reconnecting", 0, true, {"off", "down", "off", "down", "off"}},
  };
  auto holder = std::make_unique<QWidget>();
  holder->resize(kLeftPanelInner, 160);
  QWidget* box = ui->hooks.meshLinkPanel(*ui);
  box->setParent(holder.get());
  box->setGeometry(0, 0, kLeftPanelInner, box->sizeHint().height());
  holder->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(holder.get()));
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    state = c.state;
    ui->meshCloudUp.store(c.cloud);
    // Fresh nodes for each case: the clock moves past the window first.
    clock.Advance(std::chrono::seconds(200));
    for (int i = 0; i < c.heard; ++i) heard(next++);
    ui->hooks.refreshMeshLink(*ui);
    EXPECT_EQ(diagram()->row(), c.row) << c.name;
    settle();
    EXPECT_TRUE(ui->meshLinkHost->grab().save(
        artifactPath(QStringLiteral("mesh-link-") + QString::fromLatin1(c.name))));
  }
}

TEST_F(MeshLink, NoObjectGrowthOverRefreshesTicksAndTabSwitches) {
  signedIn("proxy");
  showWindow();
  ui->showTab("mesh");
  ui->showTab("relay");
  ui->showTab("mesh");
  for (std::uint8_t c = 0; c < 12; ++c) heard(c);
  auto* table = find<meshNodeTable>(QStringLiteral("meshNodeTable"));
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(table->isVisible());
  // One round first, so that whatever the toolkit makes once (the scroll bar's first showing)
  // is not taken for growth.
  ui->hooks.refreshMeshLink(*ui);
  QMetaObject::invokeMethod(table->ticker(), "timeout");
  heard(99);
  QMetaObject::invokeMethod(table->ticker(), "timeout");
  QPointer<meshNodeTable> kept = table;
  QPointer<host> linkHost = ui->meshLinkHost;
  const QStringList before = objectNames();
  ASSERT_GT(before.size(), 50);

  for (int i = 0; i < 100; ++i) {
    clock.Advance(std::chrono::milliseconds(500));
    ui->hooks.refreshMeshLink(*ui);
  }
  for (int i = 0; i < 100; ++i) {
    clock.Advance(std::chrono::seconds(1));
    if (i % 10 == 0) heard(static_cast<std::uint8_t>(100 + i));  // new rows too
    QMetaObject::invokeMethod(table->ticker(), "timeout");
  }
  // Rows are painted, not made of widgets: new ones add no objects.
  EXPECT_EQ(objectNames(), before);
  for (int i = 0; i < 10; ++i) {
    ui->showTab(i % 2 == 0 ? "relay" : "mesh");
    settle();
  }
  ui->showTab("mesh");
  EXPECT_EQ(objectNames(), before);
  EXPECT_TRUE(kept) << "the table survives every rebuild";
  EXPECT_TRUE(linkHost) << "so does the card";
  EXPECT_EQ(find<meshNodeTable>(QStringLiteral("meshNodeTable")), kept.data());
  EXPECT_TRUE(kept->isVisible());
  saveShot(QStringLiteral("mesh-tab-table-and-card"));
}

}  // namespace
}  // namespace quibo::gui::testing
