// The gateway panel: the card for every connection state, its one action button, the signature
// that keeps an unchanged card, the transport switch that the program sets without acting, and
// the made-once widgets across refreshes and tab switches.
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <functional>

#include "mesh_gateway_fixture.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/gateway_view.h"
#include "quibo-gui/mesh/link_diagram.h"
#include "quibo-gui/mesh/node_table.h"

namespace quibo::gui::testing {
namespace {

// Drives the gateway panel through a real window: each test sets the link flags, the stored scan
// or the gateway's own node in the shared mesh state, refreshes, and reads the result back from
// named widgets and their properties. MeshGateway holds the setters that put that state in place;
// CardCase and ActionCase are tables of a setter plus what must then be seen, run one after
// another on the same window. A setter alone redraws nothing, so a refresh or settle has to come
// between it and the widget checks. The later tests cover taps, scans, the transport switch and
// widget lifetime.
const mf::Key kSelfKey = mf::KeyOf(0x5e, 0x1f, 0x01);

// The setters build on each other: stored() and bluetooth() call running(), which calls fresh().
// Each one therefore wipes the flags left by the previous case, and anything set by hand has to
// come after the call, or it is reset.
struct MeshGateway : MeshGatewayFixture {
  // Every flag back to a fresh start: paused, never started, USB, nothing stored.
  void fresh() {
    // The mesh state is written directly, past the panel's own handlers, so no link starts and no
    // scan runs as a side effect of preparing a case.
    MeshState& m = *ui->mesh;
    m.paused = true;
    m.started = false;
    m.bleSelected = false;
    m.bleScanning = false;
    m.blePeer.store(nullptr);
    m.lastScan.store(nullptr);
    m.lastFrame = 0;
    model().SetSource("gateway disconnected");
  }
  // The source text is part of the input: with the same flags, "searching for gateway…" gives a
  // searching card and "gateway /dev/ttyUSBfake0" a connected one.
  void running(const std::string& source) {
    fresh();
    ui->mesh->paused = false;
    ui->mesh->started = true;
    model().SetSource(source);
  }
  // A finished USB scan while the link is still looking. The result is stored after running(),
  // because fresh() clears lastScan.
  void stored(sensormesh::ScanOutcome o, const std::string& port, std::optional<Error> err = {}) {
    running("searching for gateway…");
    ui->mesh->lastScan.store(std::make_shared<const sensormesh::GatewayScan>(sensormesh::GatewayScan{o, port, err}));
  }
  // A Bluetooth link whose last frame came silentFor nanoseconds ago by the fixture's clock. The
  // tables use 0 for a live link, and 40 s and one minute for a lost one that shows as
  // reconnecting.
  void bluetooth(std::int64_t silentFor) {
    running("gateway BLE MeshCore-field");
    ui->mesh->bleSelected = true;
    ui->mesh->blePeer.store(std::make_shared<const MeshPeer>(MeshPeer{"MeshCore-field", "C0:FF:EE:00:00:23", "", -61}));
    ui->mesh->lastFrame = clock.WallNanos() - silentFor;
  }
  // The gateway's own node as a fresh key (so no earlier case's fix carries over).
  void self(std::uint8_t id, double lat, double lon, const Bytes& lpp) {
    // The self info and the telemetry carry the same key, so both land on one node. An empty lpp
    // sends no telemetry at all, which leaves the node without a status byte, unlike LppFix(false,
    // 0), which reports that there is no lock.
    mf::SelfInfoSpec s;
    s.key = mf::KeyOf(0x5e, 0x1f, id);
    s.lat = lat;
    s.lon = lon;
    ingest(mf::SelfInfo(s));
    if (!lpp.empty()) ingest(mf::Telemetry(s.key, lpp));
  }

  // Reads the colour from the palette, so it sees what the label paints its text with and not a
  // property that could differ from it.
  QColor labelColour(QLabel* l) const { return l->palette().color(QPalette::WindowText); }
};

// One row of the card table. Strings are compared exactly, and a line break in the subtitle is
// part of the expectation, since it marks where the panel wraps. An empty notice or pill asserts
// that the widget is absent, not merely blank.
struct CardCase {
  const char* name;
  std::function<void(MeshGateway&)> set;
  std::string state, title, subtitle, action, kind;
  Rgba colour;
  Rgba halo;  // the halo's colour and alpha
  std::string notice = "";  // "" when none is shown
  Rgba noticeColour = {};
  std::string pill = "";    // "" when the strip is not shown
  std::string detail = "";  // the strip's detail, its texts joined by " "
};

// The port appears twice in this text, so both places must follow the port of the stored scan in
// the permission case.
const std::string kLinuxPermission =
    "Gateway found at /dev/ttyUSB3 but permission denied. Add your user to the dialout group: sudo "
    "usermod -aG dialout $USER, then log out and back in. (Quick one-off: sudo chmod 666 /dev/ttyUSB3.)";

// Every setter here starts from fresh(), directly or through running(), stored() or bluetooth(),
// so no row inherits link flags from the row before. The rows with an own node each use a
// different id, 1 to 4.
std::vector<CardCase> cardCases() {
  using G = MeshGateway;
  // Wrapped at 27 bytes: "ttyUSBfake0 · MeshCore" takes 23, as the dot is two bytes in UTF-8, and
  // adding " companion" would make 33, so the break falls before that word.
  const std::string usbSub = "ttyUSBfake0 · MeshCore\ncompanion · USB-CDC";
  return {
      {"idle", [](G& t) { t.fresh(); }, "idle", "Gateway disconnected",
       "Connect the companion node\nover USB to begin.", "Connect", "hi", colDanger, colDanger.withAlpha(33)},
      {"searching", [](G& t) { t.running("searching for gateway…"); }, "searching", "Searching…",
       "Probing USB serial ports for a\ncompanion gateway…", "Cancel", "med", colAmber, colAmber.withAlpha(41)},
      {"scan-no-ports", [](G& t) { t.stored(sensormesh::ScanNoPorts, ""); }, "blocked", "No gateway detected",
       "No companion node on USB.", "Bluetooth", "hi", colDanger, colDanger.withAlpha(33),
       "No gateway detected — check the USB cable/connection.", colDanger},
#ifdef Q_OS_LINUX
      {"scan-permission-denied", [](G& t) { t.stored(sensormesh::ScanPermissionDenied, "/dev/ttyUSB3"); },
       "blocked", "Permission denied", "Gateway at ttyUSB3 can't be\nopened.", "Bluetooth", "hi", colDanger,
       colDanger.withAlpha(33), kLinuxPermission, colDanger},
#endif
      {"scan-no-response", [](G& t) { t.stored(sensormesh::ScanNoResponse, "/dev/ttyACM0"); }, "searching",
       "No response", "Port ttyACM0 opened but isn't\nanswering.", "Cancel", "med", colAmber,
       colAmber.withAlpha(41), "Gateway port opened but no valid response — check the gateway firmware.", colAmber},
      {"scan-open-failed",
       [](G& t) { t.stored(sensormesh::ScanOpenFailed, "/dev/ttyUSB1", Error::New("device busy")); },
       "blocked", "Can't open gateway", "Found ttyUSB1 but it won't\nopen.", "Bluetooth", "hi", colDanger,
       colDanger.withAlpha(33), "Gateway found at /dev/ttyUSB1 but could not be opened: device busy.", colDanger},
      // A stored scan is no notice while the link is paused.
      {"paused-with-stored-scan",
       [](G& t) {
         // Pausing comes second because stored() unpauses through running(). started stays true,
         // which is what makes this "disconnected" with a Reconnect button and not "idle" with
         // Connect.
         t.stored(sensormesh::ScanNoPorts, "");
         t.ui->mesh->paused = true;
       },
       "disconnected", "Gateway disconnected", "USB link paused — reconnect\nthe companion node.", "Reconnect",
       "hi", colDanger, colDanger.withAlpha(33)},
      {"ble-pending",
       [](G& t) {
         // Bluetooth is chosen but blePeer is still null, so there is no gateway to connect to and
         // the card asks for a scan.
         t.running("searching for gateway…");
         t.ui->mesh->bleSelected = true;
       },
       "ble_pending", "Bluetooth", "Select a gateway to connect\nover Bluetooth.", "Scan", "hi", colAmber,
       colAmber.withAlpha(41)},
      {"scanning-bluetooth",
       [](G& t) {
         // The USB result stays stored during the Bluetooth scan, so its notice is still expected
         // while title, subtitle and button already tell of the scan.
         t.stored(sensormesh::ScanNoPorts, "");
         t.ui->mesh->bleScanning = true;
       },
       "searching", "Scanning Bluetooth…", "Looking for a gateway\nadvertising over Bluetooth…", "Scanning…",
       "blocked", colAmber, colAmber.withAlpha(41), "No gateway detected — check the USB cable/connection.",
       colDanger},
      {"connected-usb", [](G& t) { t.running("gateway /dev/ttyUSBfake0"); }, "connected", "Gateway connected",
       usbSub, "Disconnect", "danger", colGreen, colGreen.withAlpha(46)},
      {"connected-bluetooth", [](G& t) { t.bluetooth(0); }, "connected", "Gateway connected",
       "MeshCore-field · MeshCore\ncompanion · Bluetooth", "Disconnect", "danger", colGreen,
       colGreen.withAlpha(46)},
      {"reconnecting", [](G& t) { t.bluetooth(std::chrono::nanoseconds(std::chrono::seconds(40)).count()); },
       "reconnecting", "Reconnecting…", "MeshCore-field · Bluetooth\nlink lost —\nre-establishing", "Disconnect",
       "danger", colAmber, colAmber.withAlpha(41)},
      // Own node with neither status byte nor position: no strip.
      {"connected-self-unknown",
       [](G& t) {
         t.running("gateway /dev/ttyUSBfake0");
         t.self(1, 0, 0, {});
       },
       "connected", "Gateway connected", usbSub, "Disconnect", "danger", colGreen, colGreen.withAlpha(46)},
      {"connected-self-no-lock",
       [](G& t) {
         // The status byte is there and says no lock, so the strip appears even though no position
         // is known.
         t.running("gateway /dev/ttyUSBfake0");
         t.self(2, 0, 0, mf::LppFix(false, 0));
       },
       "connected", "Gateway connected", usbSub, "Disconnect", "danger", colGreen, colGreen.withAlpha(46), "", {},
       "no GPS lock", "Acquiring position…"},
      // A position from the radio's own record but no status byte yet.
      {"connected-self-no-status",
       [](G& t) {
         // The position alone is enough for the strip, but without a status byte the pill shows a
         // dash and the detail still says a position is being acquired.
         t.running("gateway /dev/ttyUSBfake0");
         t.self(3, 48.1, 11.6, {});
       },
       "connected", "Gateway connected", usbSub, "Disconnect", "danger", colGreen, colGreen.withAlpha(46), "", {},
       "GPS —", "Acquiring position…"},
      {"connected-self-fix",
       [](G& t) {
         // The negative longitude must come out as a west value without its sign: -13.25 becomes
         // 13.2500000°W. The 42 from the last telemetry item ends the detail as 42 m.
         t.running("gateway /dev/ttyUSBfake0");
         t.self(4, 0, 0, mf::Cat({mf::LppFix(true, 1), mf::LppGPSHP(52.5, -13.25), mf::LppU16(121, 42)}));
       },
       "connected", "Gateway connected", usbSub, "Disconnect", "danger", colGreen, colGreen.withAlpha(46), "", {},
       "GPS 3D", "52.5000000°N 13.2500000°W · 42 m"},
  };
}

// Runs the whole table on one open tab, so it also checks that each card fully replaces the one
// before, including notices and strips that must vanish again.
TEST_F(MeshGateway, EveryCardStateShowsItsTitleColoursButtonAndNoticeOrStrip) {
  openMeshTab();
  for (const CardCase& c : cardCases()) {
    SCOPED_TRACE(c.name);
    c.set(*this);
    refresh();
    // Fatal, since the checks below dereference the card.
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(cardState().toStdString(), c.state);
    EXPECT_EQ(title().toStdString(), c.title);
    EXPECT_EQ(subtitle().toStdString(), c.subtitle);
    EXPECT_EQ(actionLabel().toStdString(), c.action);
    EXPECT_EQ(actionKind().toStdString(), c.kind);
    EXPECT_EQ(card()->property("colour").value<QColor>(), c.colour.q());
    EXPECT_EQ(card()->property("halo").value<QColor>(), c.halo.q());
    auto* t = win->findChild<QLabel*>(QStringLiteral("meshGatewayTitle"));
    // Only the connected title uses the plain text colour; in the other states the title takes the
    // state's colour.
    EXPECT_EQ(labelColour(t), c.state == "connected" ? colT1.q() : c.colour.q());
    // Title and subtitle lines are shown whole, not clipped at the column's width: the title
    // wraps when the column is narrow, and its lines fit the height it is given.
    const bool oneLineFits = t->width() >= t->sizeHint().width();
    // A title that wraps has to have height for all its lines at the width it was given; otherwise
    // the last line would be cut off without any change in the text.
    const bool wrappedFits = t->wordWrap() && t->height() >= t->heightForWidth(t->width());
    EXPECT_TRUE(oneLineFits || wrappedFits) << t->text().toStdString();
    // Wrapping happens between words, so a column narrower than the first word would still clip it
    // even when the height fits.
    EXPECT_GE(t->width(), t->fontMetrics().horizontalAdvance(t->text().section(' ', 0, 0)))
        << t->text().toStdString();
    // Each subtitle line is a label of its own and is not expected to wrap further, so its width
    // has to cover its full size hint.
    for (QLabel* line : win->findChild<QWidget*>(QStringLiteral("meshGatewaySubtitle"))->findChildren<QLabel*>()) {
      EXPECT_GE(line->width(), line->sizeHint().width()) << line->text().toStdString();
    }
    // In the card's coordinates (a blocked card's button sits in a pair with "Scan USB again"):
    // the button stands beside the texts, or below them where the column has no room for both,
    // never over them, and inside the card.
    const QRect a(action()->mapTo(card(), QPoint(0, 0)), action()->size());
    const QWidget* sub = win->findChild<QWidget*>(QStringLiteral("meshGatewaySubtitle"));
    EXPECT_TRUE(t->geometry().right() <= a.left() || sub->geometry().bottom() < a.top())
        << "title " << t->geometry().right() << ", button at " << a.left() << "," << a.top();
    EXPECT_TRUE(card()->rect().contains(a));

    QWidget* notice = win->findChild<QWidget*>(QStringLiteral("meshScanNotice"));
    // Checks both directions: a missing notice fails, and so does one left over from an earlier
    // case.
    EXPECT_EQ(notice != nullptr, !c.notice.empty());
    if (notice && !c.notice.empty()) {
      EXPECT_EQ(notice->property("text").toString().toStdString(), c.notice);
      EXPECT_EQ(notice->property("colour").value<QColor>(), c.noticeColour.q());
      // The notice may be spread over several labels. Joining them with spaces must give the full
      // message again, so no part is lost or doubled in what the user reads, whatever the property
      // says.
      QStringList shown;
      for (QLabel* l : notice->findChildren<QLabel*>()) shown << l->text();
      EXPECT_EQ(shown.join(QLatin1Char(' ')).toStdString(), c.notice);
    }
    QWidget* strip = win->findChild<QWidget*>(QStringLiteral("meshSelfGps"));
    EXPECT_EQ(strip != nullptr, !c.pill.empty());
    if (strip && !c.pill.empty()) {
      QWidget* pill = strip->findChild<QWidget*>(QStringLiteral("meshPill"));
      ASSERT_NE(pill, nullptr);
      EXPECT_EQ(pill->accessibleName().toStdString(), c.pill);
      QWidget* detail = strip->findChild<QWidget*>(QStringLiteral("meshSelfGpsDetail"));
      ASSERT_NE(detail, nullptr);
      QStringList texts;
      // findChildren returns descendants only, so a detail that is itself a label has to be added
      // by hand; a detail built from several labels is covered by the loop.
      if (auto* l = qobject_cast<QLabel*>(detail)) texts << l->text();
      for (QLabel* l : detail->findChildren<QLabel*>()) texts << l->text();
      EXPECT_EQ(texts.join(QLatin1Char(' ')).toStdString(), c.detail);
    }
    shotPanel(QStringLiteral("mesh-gateway-") + QString::fromLatin1(c.name));
  }
  saveShot(QStringLiteral("mesh-gateway-window"));
}

// The limits count UTF-8 bytes, not characters: "·" costs two and "…" three. "Probing USB serial
// ports for a" is exactly 30 bytes and so just fits on a line of ordinary text.
TEST_F(MeshGateway, SubtitlesWrapAt27BytesForDeviceLinesAnd30Otherwise) {
  EXPECT_EQ(meshSubLineBytes(true, 200), 27);
  EXPECT_EQ(meshSubLineBytes(false, 200), 30);
  openMeshTab();
  for (const CardCase& c : cardCases()) {
    c.set(*this);
    refresh();
    // Whether a subtitle is a device line is taken from the computed state, so each table row is
    // held to the limit that applies to it.
    const int limit = meshConnState(*ui).mono ? 27 : 30;
    for (const QString& line : subtitle().split(QLatin1Char('\n'))) {
      EXPECT_LE(line.toUtf8().size(), limit) << c.name << ": " << line.toStdString();
    }
  }
}

// The signature decides whether the card is rebuilt, so everything visible that can change must be
// in it. The subtitle goes in unwrapped, with a space where the card breaks the line.
TEST_F(MeshGateway, SignatureNamesStateNoticeAndTheGatewaysOwnFix) {
  running("gateway /dev/ttyUSBfake0");
  EXPECT_EQ(gatewayBodySig(*ui), "connected|Gateway connected|ttyUSBfake0 · MeshCore companion · USB-CDC");
  self(9, 0, 0, mf::Cat({mf::LppFix(true, 1), mf::LppGPSHP(52.5, 13.25), mf::LppU16(121, 42)}));
  EXPECT_EQ(gatewayBodySig(*ui),
            "connected|Gateway connected|ttyUSBfake0 · MeshCore companion · USB-CDC"
            "|self:true,true,true,52.5,13.25,true,42");
  // The own node with its fix is still in the model from the step above, yet the expected text has
  // no self part: outside the connected state the strip is not shown, and so must not affect the
  // signature.
  stored(sensormesh::ScanNoResponse, "/dev/ttyACM0");
  EXPECT_EQ(gatewayBodySig(*ui),
            "searching|No response|Port ttyACM0 opened but isn't answering."
            "|notice:3:Gateway port opened but no valid response — check the gateway firmware.");
  // The scan result stays stored; pausing alone takes the notice out.
  ui->mesh->paused = true;
  EXPECT_EQ(gatewayBodySig(*ui).find("notice"), std::string::npos);
}

// QPointer turns null when its widget is deleted. That is how the test tells a kept body from a
// new one that looks the same.
TEST_F(MeshGateway, AnUnchangedSignatureKeepsTheCardAndAChangeReplacesIt) {
  running("gateway /dev/ttyUSBfake0");
  self(5, 0, 0, mf::LppFix(false, 0));
  openMeshTab();
  QPointer<QWidget> body = gatewayHost()->content();
  QPointer<QWidget> shown = card();
  ASSERT_TRUE(body && shown);
  int links = 0;
  // Replaces the diagram's hook with a counter, so the refreshes can be counted even though the
  // card itself does not change.
  ui->hooks.refreshMeshLink = [&](Ui&) { ++links; };
  for (int i = 0; i < 50; ++i) refresh();
  EXPECT_EQ(gatewayHost()->content(), body.data());
  EXPECT_EQ(card(), shown.data());
  EXPECT_EQ(links, 50);  // the link diagram follows every refresh all the same

  // A new fix is a new strip; the card goes with its body.
  self(5, 0, 0, mf::Cat({mf::LppFix(true, 1), mf::LppGPSHP(1.5, 2.5)}));
  // The same id 5 is used again, so this changes the known node from no lock to a fix. Only the
  // self part of the signature differs, and that must be enough to delete the old body.
  refresh();
  EXPECT_FALSE(body);
  EXPECT_NE(card(), nullptr);
  QWidget* pill = win->findChild<QWidget*>(QStringLiteral("meshPill"));
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->accessibleName(), QStringLiteral("GPS 3D"));
}

// 400 calls from eight threads must collapse into one queued refresh. The flag is still set after
// the joins because this thread has not run its event loop yet; settle() runs it and clears the
// flag.
TEST_F(MeshGateway, RefreshesFromManyThreadsQueueOneAndOtherTabsIgnoreThem) {
  openMeshTab();
  running("searching for gateway…");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] {
      for (int j = 0; j < 50; ++j) refreshMeshGateway(*ui);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(ui->mesh->gatewayRefreshQueued.load());
  settle();
  EXPECT_FALSE(ui->mesh->gatewayRefreshQueued.load());
  EXPECT_EQ(title(), QStringLiteral("Searching…"));

  // On another tab a refresh leaves the kept card as it was.
  ui->showTab("relay");
  settle();
  // Taken after the tab switch has settled, so a later difference could only come from the refresh
  // under test.
  QPointer<QWidget> before = gatewayHost()->content();
  running("gateway /dev/ttyUSBfake0");
  refresh();
  EXPECT_EQ(gatewayHost()->content(), before.data());
  // The refresh skipped on the other tab is not lost: coming back must show the state as it is
  // now.
  ui->showTab("mesh");
  settle();
  EXPECT_EQ(title(), QStringLiteral("Gateway connected"));
}

// One row per card state: how to reach it, what the button must say, and what the link state must
// be after one tap.
struct ActionCase {
  const char* state;
  std::function<void(MeshGateway&)> set;
  std::string label, kind;
  std::function<void(MeshGateway&)> check;  // after the tap
};

TEST_F(MeshGateway, TheHeroActionFitsEachStateAndItsTapSteersTheLink) {
  using G = MeshGateway;
  const ActionCase cases[] = {
      {"idle", [](G& t) { t.fresh(); }, "Connect", "hi",
       [](G& t) {
         // Connect only has to leave the link unpaused, started and searching; no gateway needs to
         // be found for this check.
         EXPECT_FALSE(t.ui->mesh->paused.load());
         EXPECT_TRUE(t.ui->mesh->started.load());
         EXPECT_EQ(t.model().SourceStr(), "searching for gateway…");
       }},
      {"blocked", [](G& t) { t.stored(sensormesh::ScanNoPorts, ""); }, "Bluetooth", "hi",
       [](G& t) {
         // Opening the picker starts one scan but leaves the transport alone, so closing it
         // without a pick would keep USB.
         EXPECT_TRUE(t.scanShown());
         EXPECT_EQ(t.scansSoFar(), 1);
         EXPECT_FALSE(t.ui->mesh->bleSelected.load());  // only a pick changes the transport
       }},
      {"connected", [](G& t) { t.running("gateway /dev/ttyUSBfake0"); }, "Disconnect", "danger",
       [](G& t) {
         EXPECT_TRUE(t.ui->mesh->paused.load());
         EXPECT_EQ(t.model().SourceStr(), "disconnected — paused");
       }},
      {"searching", [](G& t) { t.running("searching for gateway…"); }, "Cancel", "med",
       [](G& t) { EXPECT_TRUE(t.ui->mesh->paused.load()); }},
      {"ble_pending",
       [](G& t) {
         t.running("searching for gateway…");
         t.ui->mesh->bleSelected = true;
       },
       "Scan", "hi", [](G& t) {
         EXPECT_TRUE(t.scanShown());
         EXPECT_EQ(t.scansSoFar(), 1);
       }},
      {"reconnecting", [](G& t) { t.bluetooth(std::chrono::nanoseconds(std::chrono::minutes(1)).count()); },
       "Disconnect", "danger",
       [](G& t) {
         // Disconnecting a Bluetooth link also drops the peer and goes back to USB, beyond the
         // pause that a USB disconnect gives.
         EXPECT_TRUE(t.ui->mesh->paused.load());
         EXPECT_FALSE(t.ui->mesh->bleSelected.load());
         EXPECT_FALSE(t.ui->mesh->blePeer.load());
       }},
      {"disconnected",
       [](G& t) {
         // started is set after fresh(), which clears it. A paused link that has run before is
         // "disconnected"; one that never ran is "idle".
         t.fresh();
         t.ui->mesh->started = true;
       },
       "Reconnect", "hi", [](G& t) { EXPECT_FALSE(t.ui->mesh->paused.load()); }},
  };
  openMeshTab();
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.state);
    {
      // The counter is reset under its mutex for each row, so the expected count of 1 means this
      // tap's scan and not the sum of the earlier rows. The block ends the lock before the refresh
      // and the tap.
      std::lock_guard lock(scanMu);
      bleScans = 0;
    }
    infos.clear();
    c.set(*this);
    refresh();
    // Fatal before the tap: in a wrong state the button would do something else and the later
    // checks would mislead.
    ASSERT_EQ(cardState().toStdString(), c.state);
    EXPECT_EQ(actionLabel().toStdString(), c.label);
    EXPECT_EQ(actionKind().toStdString(), c.kind);
    clickAction();
    c.check(*this);
  }
}

// After a failed USB scan the card, the node table's empty state and the diagram tell the same
// story; "Scan USB again" scans at once instead of after the wait; the diagram names the chosen
// transport; the console on the tab shows its newest line.
TEST_F(MeshGateway, AFailedScanTellsOneStoryAndOffersAnotherScan) {
  // With the automatic rescan an hour away, a second scan within the test can only come from the
  // button.
  ui->mesh->opts.connect.afterScan = std::chrono::hours(1);  // only the button scans again
  // 200 lines make the console taller than its view, so there is something to scroll.
  for (int i = 1; i <= 200; ++i) ui->appendLog("", "info", "app", "line " + std::to_string(i));
  ui->mesh->paused.store(false);
  ui->mesh->started.store(true);
  openMeshTab(true);
  // The scan result arrives while the test waits, so each try runs settle() first to let the
  // window catch up before the state is read.
  ASSERT_TRUE(eventually([&] {
    settle();
    return cardState() == "blocked";
  }));
  EXPECT_EQ(usbScans.load(), 1);
  EXPECT_EQ(title(), QStringLiteral("No gateway detected"));
  auto* table = win->findChild<meshNodeTable*>();
  ASSERT_NE(table, nullptr);
  table->refreshNow();  // what its next tick shows
  const std::optional<meshEmptyText> empty = table->emptyState();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->title, "No gateway detected");
  EXPECT_EQ(empty->subtitle, "No companion node on USB.");
  auto* diagram = win->findChild<meshLinkDiagram*>();
  ASSERT_NE(diagram, nullptr);
  EXPECT_EQ(diagram->row().via, "USB");
  EXPECT_EQ(diagram->caption().text, "Gateway offline — mesh unavailable until reconnected");
  EXPECT_EQ(actionLabel(), QStringLiteral("Bluetooth"));
  QWidget* again = win->findChild<QWidget*>(QStringLiteral("meshGatewayRescan"));
  ASSERT_NE(again, nullptr);
  auto* againLabel = again->findChild<QLabel*>(QStringLiteral("actionLabel"));
  ASSERT_NE(againLabel, nullptr);
  EXPECT_EQ(againLabel->text(), QStringLiteral("Scan USB again"));
  auto* console = win->findChild<QScrollArea*>(QStringLiteral("consoleScroll"));
  ASSERT_NE(console, nullptr);
  ASSERT_TRUE(console->isVisible());
  // Without this a console with nothing to scroll would pass the next check, as value and maximum
  // would both be 0.
  ASSERT_GT(console->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(console->verticalScrollBar()->value(), console->verticalScrollBar()->maximum())
      << "the console opened away from its newest line";
  saveShot(QStringLiteral("mesh-tab-failed-scan"));

  click(again);
  ASSERT_TRUE(eventually([&] { return usbScans.load() >= 2; })) << "no scan at once";
  ASSERT_TRUE(eventually([&] {
    settle();
    return cardState() == "blocked";
  }));

  ui->showTab("proxy");
  settle();
  ui->showTab("mesh");
  settle();
  // Looked up again because the tab switch may have built a new console.
  console = win->findChild<QScrollArea*>(QStringLiteral("consoleScroll"));
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->verticalScrollBar()->value(), console->verticalScrollBar()->maximum())
      << "the console opened away from its newest line after a tab switch";

  // Must be set before the transport changes, or the scan could finish before the diagram is read.
  holdScan = true;  // the picker waits: the transport is Bluetooth meanwhile
  selectBLETransport(*ui);
  settle();
  refresh();
  // This is the pointer found before the tab switch, so the test relies on the diagram being kept
  // across it.
  EXPECT_EQ(diagram->row().via, "Bluetooth");
  EXPECT_EQ(diagram->caption().text, "Looking for the companion gateway over Bluetooth…");
  // Lets the held scan end before the fixture is torn down.
  releaseScan();
}

TEST_F(MeshGateway, TheScanningButtonIsGreyedAndCannotBeTapped) {
  openMeshTab();
  stored(sensormesh::ScanNoPorts, "");
  ui->mesh->bleScanning = true;
  refresh();
  EXPECT_EQ(actionLabel(), QStringLiteral("Scanning…"));
  // A greyed button is a widget that is not a tappable, so there is no handler a click could
  // reach; the unchanged scan count and pause flag confirm it.
  EXPECT_EQ(dynamic_cast<tappable*>(action()), nullptr);
  clickAction();
  EXPECT_EQ(scansSoFar(), 0);
  EXPECT_FALSE(ui->mesh->paused.load());
  // The flag was set by hand and no scan ran, so nothing else would clear it.
  ui->mesh->bleScanning = false;
}

TEST_F(MeshGateway, SyncingTheSwitchAndChoosingTheActiveTransportCallNoAction) {
  openMeshTab();
  auto* usb = button<QRadioButton>("meshTransportUSB");
  auto* ble = button<QRadioButton>("meshTransportBLE");
  ASSERT_TRUE(usb && ble);
  EXPECT_TRUE(usb->isChecked());
  EXPECT_EQ(usb->text(), QStringLiteral("USB cable"));
  EXPECT_EQ(ble->text(), QStringLiteral("Bluetooth"));

  // The program moves the switch to Bluetooth: no transport change runs.
  ui->mesh->bleSelected = true;
  // The stored scan serves as a marker. A transport change drops it, so finding the very same
  // pointer later proves that no change ran.
  auto kept = std::make_shared<const sensormesh::GatewayScan>(sensormesh::GatewayScan{sensormesh::ScanNoPorts, "", {}});
  ui->mesh->lastScan.store(kept);
  refresh();
  EXPECT_TRUE(ble->isChecked());
  EXPECT_FALSE(usb->isChecked());
  EXPECT_FALSE(ui->mesh->started.load());
  EXPECT_EQ(ui->mesh->lastScan.load(), kept);
  EXPECT_EQ(scansSoFar(), 0);

  // The user choosing what is active already does nothing either.
  click(ble);
  // Calls the handler directly as well, since clicking a radio button that is already checked may
  // not reach it. The handler itself has to ignore the active transport.
  onMeshTransportChange(*ui, "Bluetooth");
  EXPECT_TRUE(ble->isChecked());
  EXPECT_FALSE(ui->mesh->started.load());
  EXPECT_EQ(ui->mesh->lastScan.load(), kept);
  EXPECT_EQ(scansSoFar(), 0);

  // A real change does.
  click(usb);
  // Leaving Bluetooth starts the USB link at once and drops the old scan result, without any
  // Bluetooth scan.
  EXPECT_FALSE(ui->mesh->bleSelected.load());
  EXPECT_TRUE(ui->mesh->started.load());
  EXPECT_EQ(ui->mesh->lastScan.load(), nullptr);
  EXPECT_EQ(scansSoFar(), 0);
  click(ble);
  // Unlike the card's Bluetooth button, the switch selects the transport right away, before a
  // gateway is picked.
  EXPECT_TRUE(ui->mesh->bleSelected.load());
  EXPECT_TRUE(scanShown());
  EXPECT_EQ(scansSoFar(), 1);
  EXPECT_TRUE(ble->isChecked());
}

// A build without Bluetooth has no scan to pick a gateway with: the switch offers the cable
// alone and says why.
struct MeshGatewayWithoutBluetooth : MeshGateway {
  void tweak(MeshOptions& o) override {
    // The base options go in first, so the two null functions below have the last word.
    MeshGateway::tweak(o);
    o.links.scanBLE = nullptr;
    o.links.runBLE = nullptr;
  }
};

TEST_F(MeshGatewayWithoutBluetooth, TheSwitchOffersUSBOnlyAndSaysBluetoothIsNotInThisBuild) {
  openMeshTab();
  auto* usb = button<QRadioButton>("meshTransportUSB");
  ASSERT_TRUE(usb);
  EXPECT_TRUE(usb->isChecked());
  EXPECT_EQ(win->findChild<QRadioButton*>(QStringLiteral("meshTransportBLE")), nullptr);
  auto* none = win->findChild<QLabel*>(QStringLiteral("meshTransportNoBLE"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text(), QStringLiteral("Bluetooth is not available in this build."));
  EXPECT_TRUE(none->isVisible());
  EXPECT_TRUE(errors.empty());
}

TEST_F(MeshGateway, WithBluetoothTheSwitchSaysNothingOfItsAbsence) {
  openMeshTab();
  EXPECT_TRUE(button<QRadioButton>("meshTransportBLE"));
  EXPECT_EQ(win->findChild<QLabel*>(QStringLiteral("meshTransportNoBLE")), nullptr);
}

// All QObjects under the window and in the holder of kept widgets.
int objectCount(MeshGateway& t) {
  // Kept widgets move between the window and the holder on a tab switch. Adding both sides keeps
  // the total steady through such a move, so growth means a real leak.
  return t.win->findChildren<QObject*>().size() + meshKeeper(*t.ui)->findChildren<QObject*>().size();
}

TEST_F(MeshGateway, RefreshesAndTabSwitchesKeepHostAndSwitchAndGrowNothing) {
  running("gateway /dev/ttyUSBfake0");
  self(6, 0, 0, mf::Cat({mf::LppFix(true, 1), mf::LppGPSHP(52.5, 13.25)}));
  openMeshTab();
  QPointer<host> h = gatewayHost();
  QPointer<QWidget> sel = ui->meshTransportSel.data();
  ASSERT_TRUE(h && sel);
  // Counted after the first opening, so the widgets made once at that point belong to the
  // baseline.
  const int before = objectCount(*this);
  const int underColumn = find(QStringLiteral("meshLeft"))->findChildren<QObject*>().size();
  for (int i = 0; i < 100; ++i) refresh();
  EXPECT_EQ(objectCount(*this), before);
  // Even steps leave the tab and odd ones return, giving five round trips that end on the mesh
  // tab.
  for (int i = 0; i < 10; ++i) {
    ui->showTab(i % 2 == 0 ? "relay" : "mesh");
    settle();
    refresh();
  }
  ui->showTab("mesh");
  settle();
  ASSERT_TRUE(h && sel);
  EXPECT_EQ(gatewayHost(), h.data());
  EXPECT_EQ(ui->meshTransportSel.data(), sel.data());
  QWidget* column = find(QStringLiteral("meshLeft"));
  ASSERT_NE(column, nullptr);
  // Surviving is not enough: both kept widgets must also sit in the current column, not be left
  // waiting in the holder.
  EXPECT_TRUE(column->isAncestorOf(h));
  EXPECT_TRUE(column->isAncestorOf(sel));
  EXPECT_EQ(column->findChildren<QObject*>().size(), underColumn);
  EXPECT_EQ(objectCount(*this), before);
  EXPECT_EQ(title(), QStringLiteral("Gateway connected"));

  // The window goes first, then the state: the kept widgets go with the state's holder.
  win.reset();
  settle();
  EXPECT_TRUE(h);
  ui.reset();
  EXPECT_FALSE(h);
  EXPECT_FALSE(sel);
}

}  // namespace
}  // namespace quibo::gui::testing
