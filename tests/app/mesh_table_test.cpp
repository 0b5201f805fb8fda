// The node table over a node model fed real frames: rows, counts, empty states, the "✕" (mouse
// and keyboard) and what it sends to the radio, the in-place tick, and hostile names.
#include <QImage>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

#include "mesh_fixture.h"
#include "quibo-gui/mesh/node_table.h"
#include "sensormesh/commands.h"

namespace quibo::gui::testing::mesh_table_test {
namespace {

// The whole serial frame as it waits in the outbound queue: '<', the payload length 33 as
// little-endian 21 00, code 0x0F, then the key. The length is written out by hand, so it holds for
// a 32-byte key (1 + 32 = 33).
Bytes removeCmd(const mf::Key& k) {
  Bytes b(4 + k.size());
  b[0] = 0x3C;
  b[1] = 0x21;
  b[2] = 0x00;
  b[3] = 0x0F;
  std::copy(k.begin(), k.end(), b.begin() + 4);
  return b;
}

// The node's id in the table: the first three key bytes in lower-case hex, so KeyOf(0xaa, 0x00,
// 0x01) gives "aa0001". Keys that share those bytes would share an id, so the nodes of one test
// must differ there. The buffer holds six digits and the closing NUL.
std::string hex6(const mf::Key& k) {
  char buf[7];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", k[0], k[1], k[2]);
  return buf;
}

// A telemetry answer with everything the table shows.
Bytes fullTelemetry(const mf::Key& k, std::uint16_t cV, bool fix, std::uint8_t src,
                    std::uint32_t capture) {
  // The voltage goes in as hundredths of a volt (370 shows as 3.70V). The last values on 139 and
  // 144 come back in the wave chips: 850 as "Hs 0.85m" and 64 as "Tp 6.4s".
  return mf::Telemetry(
      k, mf::Cat({mf::LppTemp(18.4), mf::LppHum(71), mf::LppPress(1009.3), mf::LppVolt(cV),
                  mf::LppGPSHP(54.3219876, -3.0412345), mf::LppFix(fix, src),
                  mf::LppTime(capture), mf::LppU16(121, 12), mf::LppU16(139, 850),
                  mf::LppU16(144, 64)}));
}

struct MeshTable : MeshFixture {
  // Borrowed from ui->mesh and loaded once in SetUp, after ensureMeshModel has put a model there.
  sensormesh::Model* model = nullptr;
  std::unique_ptr<QWidget> holder;  // a parent to show the table in
  // Set by shown() and deleted with holder, its parent. It stays null in tests that build a table
  // of their own on the stack.
  meshNodeTable* table = nullptr;

  void SetUp() override {
    MeshFixture::SetUp();
    // A fatal failure in the base SetUp ends just that function, so this one has to stop by itself
    // before it uses ui.
    if (HasFatalFailure()) return;
    (void)sensormesh::outbound().Drain();
    // Has to run before the load below, which would otherwise have no model to pick up.
    ensureMeshModel(*ui);
    model = ui->mesh->model.load();
  }
  void TearDown() override {
    // Deletes the table too. It was built on *ui, so it goes before the base fixture is torn down.
    holder.reset();
    (void)sensormesh::outbound().Drain();  // never left for another test's link
    MeshFixture::TearDown();
  }

  void ingest(const Bytes& payload) { model->Ingest(frame(payload)); }

  // The table shown in a plain window of its own, 1100 x 520.
  meshNodeTable* shown() {
    // A second call in one test replaces the window, and the table in it goes with the old one.
    holder = std::make_unique<QWidget>();
    holder->resize(1100, 520);
    table = new meshNodeTable(*ui, holder.get());
    table->setGeometry(0, 0, 1100, 520);
    holder->show();
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(holder.get()));
    return table;
  }

  // Takes the commands out of the queue, so a second call returns just what was sent since the
  // first.
  std::vector<Bytes> queued() { return sensormesh::outbound().Drain(); }

  // Gives the model its own node, id "000001", and a status text that counts as connected. The
  // polling badge and the "No mesh sensors heard yet" state depend on that text.
  void gateway() {
    mf::SelfInfoSpec s;
    s.key = mf::KeyOf(0x00, 0x00, 0x01);
    s.name = "gw-one";
    ingest(mf::SelfInfo(s));
    model->SetSource("gateway /dev/ttyUSB0");
  }
};

// Built straight on MeshFixture, so ensureMeshModel is not called here as it is for MeshTable.
struct MeshTableNoModel : MeshFixture {};

// Having no model differs from having a model without nodes: the latter shows an empty state, this
// one shows nothing at all.
TEST_F(MeshTableNoModel, WithoutAModelNothingIsShown) {
  meshNodeTable t(*ui);
  EXPECT_FALSE(t.titleShown());
  EXPECT_TRUE(t.rowIds().empty());
  EXPECT_FALSE(t.emptyState());
  EXPECT_FALSE(t.legendShown());
}

TEST_F(MeshTable, EmptyStatesFollowTheLinkStatus) {
  struct Case {
    std::string source;
    std::string title;
  } cases[] = {
      {"searching for gateway", "Searching for the companion gateway"},
      {"disconnected", "Gateway disconnected"},
      {"gateway /dev/ttyUSB0", "No mesh sensors heard yet"},
  };
  // Each case gets a new table, built after the status is set and read without a refresh, so
  // nothing carries over from the case before.
  for (const Case& c : cases) {
    model->SetSource(c.source);
    meshNodeTable t(*ui);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(t.emptyState()) << c.source;
    EXPECT_EQ(t.emptyState()->title, c.title);
    EXPECT_FALSE(t.legendShown()) << "no legend without a table";
    EXPECT_FALSE(t.hasSelfRow());
  }
}

// With Bluetooth chosen the empty state speaks of Bluetooth, whatever the last USB pass left in
// the status text, until the Bluetooth link starts; back on USB it follows the status again.
TEST_F(MeshTable, EmptyStatesFollowTheChosenTransport) {
  // The fourth case is the turning point: Bluetooth is chosen in both, but a status starting with
  // "gateway BLE " means the link is up, and the text follows the status again. The last case has
  // the same status as the first and differs only in the transport.
  struct Case {
    bool ble, scanning;
    std::string source;
    std::string title;
  } cases[] = {
      {true, false, "searching for gateway…", "No Bluetooth gateway chosen"},
      {true, true, "searching for gateway…", "Scanning Bluetooth for the companion gateway"},
      {true, false, "disconnected — reconnecting…", "No Bluetooth gateway chosen"},
      {true, false, "gateway BLE buoy-7", "No mesh sensors heard yet"},
      {false, false, "searching for gateway…", "Searching for the companion gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + (c.ble ? " ble" : " usb") + (c.scanning ? " scanning" : ""));
    ui->mesh->bleSelected.store(c.ble);
    ui->mesh->bleScanning.store(c.scanning);
    model->SetSource(c.source);
    meshNodeTable t(*ui);
    ASSERT_TRUE(t.emptyState());
    EXPECT_EQ(t.emptyState()->title, c.title);
    // Until the Bluetooth link is up, a subtitle about USB would send the user to the wrong
    // transport.
    if (c.ble && c.source.rfind("gateway BLE ", 0) != 0) {
      EXPECT_EQ(t.emptyState()->subtitle.find("USB"), std::string::npos) << t.emptyState()->subtitle;
    }
  }
  ui->mesh->bleSelected.store(false);
  ui->mesh->bleScanning.store(false);
}

TEST_F(MeshTable, OnlyTheOwnGatewayShowsItsRowTheEmptyStateAndTheLegend) {
  gateway();
  meshNodeTable t(*ui);
  EXPECT_TRUE(t.titleShown());
  // The own row is reported apart from the others: hasSelfRow() is true while rowIds() stays
  // empty, and cellsOf() still finds it by its id.
  EXPECT_TRUE(t.hasSelfRow());
  EXPECT_TRUE(t.rowIds().empty());
  EXPECT_EQ(t.counts().live + t.counts().cached, 0) << "the own node is never counted";
  // A connected status is not enough for the badge; with no other node in the table there is
  // nothing to poll.
  EXPECT_FALSE(t.polling());
  ASSERT_TRUE(t.emptyState());
  EXPECT_EQ(t.emptyState()->title, "No mesh sensors heard yet");
  EXPECT_TRUE(t.legendShown());
  const std::optional<meshRowCells> self = t.cellsOf("000001");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->node.name, "gw-one");
  EXPECT_TRUE(self->node.self);
  EXPECT_TRUE(t.crossRect("000001").isEmpty()) << "the own row has no remove control";
}

// The expected order b, a, c is the order of arrival. It follows neither the ids nor whether a
// node is live, as the never-heard b stays on top.
TEST_F(MeshTable, RowsInFirstSeenOrderWithCountsAndPolling) {
  gateway();
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01), b = mf::KeyOf(0xbb, 0x00, 0x02),
                c = mf::KeyOf(0xcc, 0x00, 0x03);
  ingest(mf::Contact({b, 2, "stored", 0, 0, 3}));  // from the radio's list: never heard
  // The capture time shows as a time of day: 1,700,000,000 s leaves 80,000 s after whole days,
  // which is 22 h 13 min 20 s.
  ingest(fullTelemetry(a, 370, true, 2, 1'700'000'000u));
  // Makes the telemetry node 30 s old while c, heard afterwards, is new. The two ages let the
  // later step turn one cached and leave the other live.
  clock.Advance(std::chrono::seconds(30));
  ingest(mf::Advert(c));
  shown();
  EXPECT_EQ(table->rowIds(), (std::vector<std::string>{hex6(b), hex6(a), hex6(c)}));
  EXPECT_EQ(table->counts().live, 2);
  EXPECT_EQ(table->counts().cached, 1);
  EXPECT_TRUE(table->polling());
  EXPECT_FALSE(table->emptyState());
  EXPECT_TRUE(table->legendShown());
  const meshRowCells never = *table->cellsOf(hex6(b));
  EXPECT_TRUE(never.cached);
  // A node that was never heard has no age to count from, so both age texts are dashes.
  EXPECT_EQ(never.age.text, "—");
  EXPECT_EQ(never.age.sub, "—");
  const meshRowCells full = *table->cellsOf(hex6(a));
  EXPECT_EQ(full.age.text, "30s");
  EXPECT_EQ(full.battery.text, "3.70V");
  EXPECT_EQ(full.readiness.capture, "22:13:20Z");
  EXPECT_EQ(full.position.lines.front(), "54.3219876°N");

  // The tick updates in place: 91 s on, the telemetry node (121 s) turns cached.
  clock.Advance(std::chrono::seconds(91));
  // Raises the timer's signal by name, so the table ticks at once and the test, which moves the
  // clock by hand, need not wait a real second.
  QMetaObject::invokeMethod(table->ticker(), "timeout");
  // Node c was heard 91 s ago and is still live; a at 121 s has joined the stored b among the
  // cached.
  EXPECT_EQ(table->counts().live, 1);
  EXPECT_EQ(table->counts().cached, 2);
  EXPECT_TRUE(table->cellsOf(hex6(a))->cached);
  EXPECT_TRUE(table->cellsOf(hex6(a))->position.lastKnown);
  EXPECT_EQ(table->cellsOf(hex6(a))->age.sub, "last 2m");
  EXPECT_TRUE(table->ticker()->isActive());
  EXPECT_EQ(table->ticker()->interval(), 1000);
  // The polling badge needs a connected link status.
  model->SetSource("disconnected");
  // The new status shows once the table is refreshed.
  table->refresh();
  EXPECT_FALSE(table->polling());
}

TEST_F(MeshTable, CrossSendsTheRemoveCommandAndTheNodeStaysGone) {
  gateway();
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01), b = mf::KeyOf(0xbb, 0x00, 0x02);
  ingest(mf::Contact({a, 1, "buoy-a", 0, 0, 0x8A}));
  ingest(mf::Contact({b, 1, "buoy-b", 0, 0, 0x8A}));
  shown();
  // The rectangle is in viewport coordinates, so the click goes to the viewport and not to the
  // table widget.
  const QRect r = table->crossRect(hex6(a));
  ASSERT_FALSE(r.isEmpty());
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, r.center());
  // The row goes with the click itself; the table does not wait for an answer from the radio.
  EXPECT_EQ(table->rowIds(), std::vector<std::string>{hex6(b)});
  const std::vector<Bytes> sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], removeCmd(a));
  EXPECT_TRUE(model->IsIgnored(hex6(a)));
  // The radio reports it again: it stays hidden.
  ingest(mf::Contact({a, 1, "buoy-a", 0, 0, 0x8A}));
  // Contacts and adverts are different frames that both can bring a node in, so the ignore mark
  // has to hold against each.
  ingest(mf::Advert(a));
  QMetaObject::invokeMethod(table->ticker(), "timeout");
  EXPECT_EQ(table->rowIds(), std::vector<std::string>{hex6(b)});
}

// The remove command carries the full key. With just the three id bytes known it cannot be built,
// so the node is hidden here and the queue stays empty.
TEST_F(MeshTable, NodeWithoutItsKeyIsHiddenAndNothingIsSent) {
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01);
  ingest(mf::Advert(a));  // an advert gives the id only
  shown();
  ASSERT_EQ(table->rowIds().size(), 1u);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->crossRect(hex6(a)).center());
  EXPECT_TRUE(table->rowIds().empty());
  EXPECT_TRUE(queued().empty());
}

// The press lands on one rendering of the rows and the release on the next (the 1 s tick ran
// in between): the removal still happens. A view rebuilt each tick loses the press with the
// widget it landed on.
TEST_F(MeshTable, PressHeldAcrossATickStillRemovesTheNode) {
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01), b = mf::KeyOf(0xbb, 0x00, 0x02);
  ingest(mf::Contact({a, 1, "buoy-a", 0, 0, 0x8A}));
  ingest(mf::Contact({b, 1, "buoy-b", 0, 0, 0x8A}));
  shown();
  // The point is taken once and used for both press and release. The node that arrives meanwhile
  // is appended below b, so b's cross is still under it.
  const QPoint at = table->crossRect(hex6(b)).center();
  QTest::mousePress(table->viewport(), Qt::LeftButton, {}, at);
  clock.Advance(std::chrono::seconds(1));
  ingest(mf::Advert(mf::KeyOf(0xcc, 0x00, 0x03)));  // a new node arrives meanwhile
  QMetaObject::invokeMethod(table->ticker(), "timeout");
  // Proves that the rows really were renewed between press and release; without that the test
  // would show nothing about the tick.
  ASSERT_EQ(table->rowIds().size(), 3u);
  QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(table->rowIds(), (std::vector<std::string>{hex6(a), "cc0003"}));
  EXPECT_EQ(queued(), std::vector<Bytes>{removeCmd(b)});
}

// A removal needs the press and the release on the same node's cross, so a user can still back out
// by moving away.
TEST_F(MeshTable, ReleaseAwayFromTheCrossRemovesNothing) {
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01), b = mf::KeyOf(0xbb, 0x00, 0x02);
  ingest(mf::Contact({a, 1, "buoy-a", 0, 0, 0x8A}));
  ingest(mf::Contact({b, 1, "buoy-b", 0, 0, 0x8A}));
  shown();
  QTest::mousePress(table->viewport(), Qt::LeftButton, {}, table->crossRect(hex6(a)).center());
  // Released over the other node's cross: that is not a tap on either.
  QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, table->crossRect(hex6(b)).center());
  EXPECT_EQ(table->rowIds().size(), 2u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(MeshTable, KeyboardReachesEachCross) {
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01), b = mf::KeyOf(0xbb, 0x00, 0x02);
  ingest(mf::Contact({a, 1, "buoy-a", 0, 0, 0x8A}));
  ingest(mf::Contact({b, 1, "buoy-b", 0, 0, 0x8A}));
  shown();
  // A widget gets the keyboard focus only in an active window, so the window is activated first.
  holder->activateWindow();
  table->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(table->hasFocus());
  // An empty target stands for the refresh control; on a cross the target is the node's id.
  EXPECT_EQ(table->focusTarget(), std::string()) << "the refresh control comes first";
  QTest::keyClick(table, Qt::Key_Tab);
  EXPECT_EQ(table->focusTarget(), hex6(a));
  QTest::keyClick(table, Qt::Key_Down);
  EXPECT_EQ(table->focusTarget(), hex6(b));
  QTest::keyClick(table, Qt::Key_Up);
  EXPECT_EQ(table->focusTarget(), hex6(a));
  QTest::keyClick(table, Qt::Key_Return);
  EXPECT_EQ(table->rowIds(), std::vector<std::string>{hex6(b)});
  // This also empties the queue. The command that Space sends below stays there until TearDown
  // drains it.
  EXPECT_EQ(queued(), std::vector<Bytes>{removeCmd(a)});
  EXPECT_EQ(table->focusTarget(), hex6(b)) << "the keyboard moves on to the next row";
  // Space works like Return. It removes b without another move, because the focus has already
  // passed to that row.
  QTest::keyClick(table, Qt::Key_Space);
  EXPECT_TRUE(table->rowIds().empty());
  table->grab().save(artifactPath(QStringLiteral("mesh-table-keyboard-emptied")));
}

TEST_F(MeshTable, HostileNamesShowAsGivenAndAreCutWhole) {
  const mf::Key a = mf::KeyOf(0xaa, 0x00, 0x01), b = mf::KeyOf(0xbb, 0x00, 0x02),
                c = mf::KeyOf(0xcc, 0x00, 0x03);
  // The literal is split because a hex escape takes in as many hex digits as follow: the b of
  // "buoy" would otherwise become part of \x8A.
  const std::string emoji = "tide\xF0\x9F\x8C\x8A" "gaugess\xF0\x9F\x8C\x8A" "buoy";  // 23 bytes
  ingest(mf::Contact({a, 1, "<b>bold</b>", 0, 0, 0x8A}));
  ingest(mf::Contact({b, 1, "R&D & Co", 0, 0, 0x8A}));
  ingest(mf::Contact({c, 1, emoji, 0, 0, 0x8A}));
  shown();
  // Markup and ampersands must reach the cell unchanged, neither read as formatting nor escaped.
  EXPECT_EQ(table->cellsOf(hex6(a))->node.name, "<b>bold</b>");
  EXPECT_EQ(table->cellsOf(hex6(b))->node.name, "R&D & Co");
  // 18 bytes would end inside the second emoji: it goes whole.
  EXPECT_EQ(table->cellsOf(hex6(c))->node.name, "tide\xF0\x9F\x8C\x8A" "gaugess");
  // The second emoji takes bytes 16 to 19 (4 + 4 + 7 come before it), so a plain cut at 18 would
  // leave a broken character. The name ends at 15 bytes instead.
  EXPECT_NE(table->cellsOf(hex6(c))->node.name, emoji.substr(0, 18));
  table->grab().save(artifactPath(QStringLiteral("mesh-table-hostile-names")));
}

TEST_F(MeshTable, ScreenshotOfSelfLiveCachedAndNeverHeard) {
  gateway();
  ingest(mf::Battery(0));  // the gateway on USB power
  const mf::Key live = mf::KeyOf(0xa1, 0x00, 0x01), stale = mf::KeyOf(0xb2, 0x00, 0x02),
                never = mf::KeyOf(0xc3, 0x00, 0x03), low = mf::KeyOf(0xd4, 0x00, 0x04);
  ingest(mf::Contact({stale, 1, "buoy-stale", 53.1, -4.2, 0x8A}));
  ingest(fullTelemetry(stale, 369, false, 1, 1'700'000'000u));
  // Puts the stale node 400 s behind the ones that follow. With the 7 s added before the table is
  // shown it is 407 s old, and they are 7 s old.
  clock.Advance(std::chrono::seconds(400));
  ingest(mf::Contact({live, 1, "buoy-north", 0, 0, 0x8A}));
  ingest(fullTelemetry(live, 410, true, 2, 1'700'000'400u));
  ingest(mf::Telemetry(live, mf::Cat({mf::LppU16(121, 12), {1, 140, 2}})));  // a repeater
  ingest(mf::Contact({never, 2, "stored-contact", 0, 0, 3}));
  ingest(mf::Contact({low, 1, "buoy-low", 0, 0, 0x8A}));
  ingest(mf::Telemetry(low, mf::Cat({mf::LppVolt(349), mf::LppFix(false, 3)})));
  clock.Advance(std::chrono::seconds(7));
  shown();
  EXPECT_TRUE(table->cellsOf(hex6(live))->node.repeater);
  EXPECT_EQ(table->cellsOf("000001")->battery.text, "USB");
  // 3.69 V shows amber and 3.49 V danger, so the two nodes sit on either side of the limit between
  // the colours.
  EXPECT_EQ(std::string(table->cellsOf(hex6(stale))->battery.colour), "amber");
  EXPECT_EQ(std::string(table->cellsOf(hex6(low))->battery.colour), "danger");
  EXPECT_EQ(table->cellsOf(hex6(low))->readiness.timeSrc, (meshPillText{"uninit", "bad"}));
  EXPECT_TRUE(table->cellsOf(hex6(stale))->cached);
  // Cached for another reason than the stale node: it came from the radio's list and was never
  // heard, however recently it was added.
  EXPECT_TRUE(table->cellsOf(hex6(never))->cached);
  EXPECT_FALSE(table->cellsOf(hex6(live))->cached);
  table->grab().save(artifactPath(QStringLiteral("mesh-table-self-live-cached-never")));
}

TEST_F(MeshTable, ManyRowsScrollAndTheCrossFollows) {
  // The counter is the third key byte, so the forty ids differ, from "100000" to "100027".
  for (int i = 0; i < 40; ++i) ingest(mf::Advert(mf::KeyOf(0x10, 0x00, static_cast<std::uint8_t>(i))));
  shown();
  ASSERT_EQ(table->rowIds().size(), 40u);
  EXPECT_GT(table->verticalScrollBar()->maximum(), 0);
  const std::string last = table->rowIds().back();
  table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
  // Asked for after the scroll, since the rectangle moves with the rows. One taken before would
  // lie outside the viewport, and the click would miss.
  const QRect r = table->crossRect(last);
  ASSERT_TRUE(table->viewport()->rect().contains(r)) << "scrolled into view";
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, r.center());
  const std::vector<std::string> ids = table->rowIds();
  EXPECT_EQ(ids.size(), 39u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), last), 0);
}

// Scrolled rows pass under the title and headings, never over them: the head's pixels are the
// same at every scroll position. And the telemetry chips wrap as whole chips when the column is
// narrower than all of them.
TEST_F(MeshTable, HeadStaysAboveScrolledRowsAndChipsWrapWhole) {
  gateway();
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) {
    const mf::Key k = mf::KeyOf(0xa0, 0x00, static_cast<std::uint8_t>(i));
    ingest(mf::Contact({k, 1, "buoy-" + std::to_string(i), 53.1, -4.2, 0x8A}));
    ingest(fullTelemetry(k, 410, true, 2, 1'700'000'000u + static_cast<std::uint32_t>(i)));
    ids.push_back(hex6(k));
  }
  shown();
  QScrollBar* bar = table->verticalScrollBar();
  // Rows must overflow the view well enough for the loop below to reach many different positions;
  // the bar clamps values past its maximum.
  ASSERT_GT(bar->maximum(), 100);
  // Rounded down, so a pixel line that the head covers only in part, where rows may show, is left
  // out of the comparison.
  const int head = static_cast<int>(std::floor(table->headBottom()));
  ASSERT_GT(head, 20);
  const QRect headRect(0, 0, table->viewport()->width(), head);
  const QImage still = table->viewport()->grab(headRect).toImage();
  // Steps of 3 px bring the rows under the head's edge at many offsets, so a text line or a border
  // that spills over is caught.
  for (int v = 1; v <= 120; v += 3) {
    bar->setValue(v);
    ASSERT_EQ(table->viewport()->grab(headRect).toImage(), still) << "rows drawn over the head at scroll " << v;
  }
  bar->setValue(61);
  table->grab().save(artifactPath(QStringLiteral("mesh-table-scrolled")));

  const std::vector<std::string> all{"18.4°", "71%", "1009.3", "Hs 0.85m", "Tp 6.4s"};
  // Joins the lines into one list, so the same expected chips serve for both widths and a chip cut
  // in two or out of order shows up.
  auto flat = [](const std::vector<std::vector<std::string>>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.insert(out.end(), l.begin(), l.end());
    return out;
  };
  const auto narrow = table->telemetryLines(ids[0]);
  EXPECT_GE(narrow.size(), 2u) << "the five chips do not fit on one line at 1100 px";
  EXPECT_EQ(flat(narrow), all);  // every chip whole, in order
  // The holder has no layout, so the table does not follow its size and is resized on its own. The
  // chips are then wrapped anew for the wider column, without a refresh.
  holder->resize(2400, 520);
  table->setGeometry(0, 0, 2400, 520);
  const auto wide = table->telemetryLines(ids[0]);
  EXPECT_EQ(wide.size(), 1u);
  EXPECT_EQ(flat(wide), all);
}

}  // namespace
}  // namespace quibo::gui::testing::mesh_table_test
