// The window at its smallest size on every screen, tab and preview word: nothing overlaps,
// nothing is cut off, every label's text fits its rectangle, and the console keeps its rows.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitterHandle>
#include <gtest/gtest.h>

#include "quibo-gui/account/account.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/console.h"
#include "quibo-gui/shell/startup.h"
#include "quibo-gui/sim/sim.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;
using quibo::gui::testing::settle;
using quibo::gui::testing::ShellFixture;

// What the user reads or presses: the widgets that must be whole and apart.
bool isLeaf(const QWidget* w) {
  return qobject_cast<const QLabel*>(w) || qobject_cast<const QLineEdit*>(w) ||
         qobject_cast<const QAbstractButton*>(w) || w->objectName() == QLatin1String("consoleRow");
}

bool insideScroller(const QWidget* w, const QWidget* window) {
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    if (qobject_cast<const QScrollArea*>(p)) return true;
  }
  return false;
}

QRect inWindow(const QWidget* w, const QWidget* window) {
  return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// The part of a widget a scroller lets show, in window coordinates.
QRect shownPart(const QWidget* w, const QWidget* window) {
  QRect r = inWindow(w, window);
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    if (auto* s = qobject_cast<const QScrollArea*>(p)) r &= inWindow(s->viewport(), window);
  }
  return r;
}

// The height that kConsoleMinLines one-line rows and the gaps between them take in the console's
// scroller, measured on the rows the console drew: their font is the console's own, whatever the
// machine's fontconfig calls "monospace". Zero when the console has no row to measure.
int roomForMinConsoleLines(const QScrollArea* scroll) {
  int row = 0;
  for (const QWidget* w : scroll->findChildren<QWidget*>(QStringLiteral("consoleRow"))) {
    const int h = w->sizeHint().height();
    if (row == 0 || h < row) row = h;
  }
  const QLayout* rows = scroll->widget() ? scroll->widget()->layout() : nullptr;
  const int gap = rows ? rows->spacing() : 0;
  return row == 0 ? 0 : kConsoleMinLines * row + (kConsoleMinLines - 1) * gap;
}

QString describe(const QWidget* w) {
  QString s = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) s += QLatin1Char('#') + w->objectName();
  if (auto* l = qobject_cast<const QLabel*>(w)) s += QStringLiteral(" \"") + l->text().left(40) + QLatin1Char('"');
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (!p->objectName().isEmpty()) {
      s += QStringLiteral(" in ") + p->objectName();
      break;
    }
  }
  return s;
}

// Every problem found, one line each.
QStringList layoutProblems(QWidget* window) {
  QStringList out;
  QList<QWidget*> leaves;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || !isLeaf(w)) continue;
    leaves << w;
    const QRect r = inWindow(w, window);
    // Whole: inside the window and inside each ancestor, unless a scroller clips it on purpose.
    if (!insideScroller(w, window)) {
      if (!window->rect().contains(r)) out << QStringLiteral("outside the window: ") + describe(w);
      for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        if (!inWindow(p, window).contains(r)) {
          out << QStringLiteral("cut off by its parent ") + describe(p) + QStringLiteral(": ") + describe(w);
          break;
        }
      }
    }
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
      const QRect box = l->contentsRect();
      if (l->wordWrap()) {
        if (l->heightForWidth(l->width()) > l->height()) {
          out << QStringLiteral("wrapped text taller than its label: ") + describe(l);
        }
      } else {
        const QFontMetrics fm(l->font());
        for (const QString& line : l->text().split(QLatin1Char('\n'))) {
          if (fm.horizontalAdvance(line) > box.width()) {
            out << QStringLiteral("text %1 wider than its label %2: ")
                       .arg(fm.horizontalAdvance(line))
                       .arg(box.width()) +
                       describe(l);
          }
        }
        if (fm.height() > box.height()) out << QStringLiteral("text taller than its label: ") + describe(l);
      }
    }
  }
  for (int i = 0; i < leaves.size(); ++i) {
    for (int k = i + 1; k < leaves.size(); ++k) {
      QWidget* a = leaves[i];
      QWidget* b = leaves[k];
      if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
      if (shownPart(a, window).intersects(shownPart(b, window))) {
        out << QStringLiteral("overlap: ") + describe(a) + QStringLiteral(" / ") + describe(b);
      }
    }
  }
  return out;
}

struct Geometry : ShellFixture {
  // The program's start with a preview word, then the window made as small as it allows.
  void startSmallest(const char* word, const char* tab) {
    ui->role = "client";
    ui->relayState = "signedout";
    applyPreview(*ui, word);
    win->setCentralWidget(ui->windowContent());
    ui->render();
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    settle();
    if (tab && ui->tabBarHost) ui->showTab(tab);
    settle();
    win->resize(1, 1);  // clamped to the minimum size
    settle();
  }
};

TEST_F(Geometry, EveryScreenAtItsMinimumSizeIsWholeAndApart) {
  struct Case {
    const char* word;
    const char* tab;  // nullptr: a screen without tabs
  };
  std::vector<Case> cases = {{"setup", nullptr}, {"signedout", nullptr}};
  for (const char* word : {"relaying", "connecting", "dropped", "offline", "unreachable", "sim"}) {
    for (const char* tab : {"relay", "mesh", "sim"}) cases.push_back({word, tab});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + (c.tab ? c.tab : "-"));
    TearDown();
    SetUp();
    startSmallest(c.word, c.tab);
    if (c.tab) {
      for (int i = 0; i < 14; ++i) {
        ui->appendLog("06:00:00.0000", "INFO", "app", "console line " + std::to_string(i));
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return ui->consoleRowTexts().size() >= 14; }, 10000));
      settle();
    }
    const QSize min = win->minimumSize();
    EXPECT_EQ(win->size(), min) << "the window went below its minimum";
    const QStringList problems = layoutProblems(win.get());
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();

    if (c.tab) {
      // At least ten one-line console rows fit in the console's scroller.
      auto* scroll = find<QScrollArea>(QStringLiteral("consoleScroll"));
      ASSERT_NE(scroll, nullptr);
      const int room = roomForMinConsoleLines(scroll);
      ASSERT_GT(room, 0) << "no console row to measure";
      EXPECT_GE(scroll->viewport()->height(), room)
          << "console " << scroll->viewport()->height() << " px high, " << kConsoleMinLines << " rows need "
          << room;
      int whole = 0;
      const QRect view(scroll->viewport()->mapTo(win.get(), QPoint(0, 0)), scroll->viewport()->size());
      for (QWidget* row : scroll->findChildren<QWidget*>(QStringLiteral("consoleRow"))) {
        if (row->isVisibleTo(win.get()) && view.contains(inWindow(row, win.get()))) ++whole;
      }
      EXPECT_GE(whole, kConsoleMinLines) << "rows wholly in view";
      // The console bar's tools sit apart from its title, and the search box from the pills.
      QWidget* search = find(QStringLiteral("consoleSearch"));
      QWidget* pill = find(QStringLiteral("consolePill_all"));
      ASSERT_NE(search, nullptr);
      ASSERT_NE(pill, nullptr);
      EXPECT_LE(inWindow(search, win.get()).right(), inWindow(pill, win.get()).left());
    }
    saveShot(QStringLiteral("min_%1_%2").arg(QString::fromLatin1(c.word),
                                             QString::fromLatin1(c.tab ? c.tab : "screen")));
  }
}

TEST_F(Geometry, TheShellOpensAtTheFittedHeightOrItsMinimumWhicheverIsLarger) {
  for (const char* tab : {"relay", "mesh", "sim"}) {
    SCOPED_TRACE(tab);
    TearDown();
    SetUp();
    signedIn();
    ui->tabKey = tab;
    showWindow();
    const int fitted = static_cast<int>(std::ceil(1.1 * ui->fitHeight()));
    EXPECT_EQ(win->width(), 1398);
    EXPECT_EQ(win->height(), std::max(fitted, win->minimumSize().height()));
    EXPECT_GE(win->height(), win->minimumSize().height());
  }
}

// The whole program's screens (every panel plugged in) on a screen of a given size.
struct OnScreen : Geometry {
  QRect area;

  void install(QSize screen) {
    area = QRect(QPoint(0, 0), screen);
    ui->screenAreaOverride = [this] { return area; };
    installAccount(*ui);
    installSim(*ui);
    installRelay(*ui);
    MeshOptions o;
    // No test reaches for the machine's serial ports or Bluetooth adapter, or opens a dialog.
    o.links.scan = [](int) { return quibo::sensormesh::GatewayScan{}; };
    o.links.scanBLE = [](std::chrono::nanoseconds) -> quibo::Result<std::vector<MeshPeer>> {
      return std::vector<MeshPeer>{};
    };
    o.dialogs.error = [](QWidget*, const std::string&) {};
    o.dialogs.info = [](QWidget*, const std::string&, const std::string&) {};
    installMeshHooks(*ui, std::move(o));
  }

  void TearDown() override {
    if (ui) {
      stopMeshTasks(*ui);
      stopRelayTasks(*ui);
      stopSimTasks(*ui);
      stopAccountTasks(*ui);
    }
    Geometry::TearDown();
  }

  // The program's start: its first screen built, sized and centred on the screen, then shown.
  void start() {
    win->setCentralWidget(ui->windowContent());
    ui->render();
    ui->placeOnScreen(true);
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    settle();
  }

  QRect onDesktop(const QRect& inWin) const { return inWin.translated(win->geometry().topLeft()); }

  // The whole screen as the user sees it: the window where it stands on a plain desktop.
  void saveScreenShot(const QString& name) const {
    settle();
    QImage screen(area.size(), QImage::Format_RGB32);
    screen.fill(QColor(0x40, 0x48, 0x58));
    QPainter p(&screen);
    p.drawPixmap(win->geometry().topLeft() - area.topLeft(), win->grab());
    p.end();
    EXPECT_TRUE(screen.save(quibo::gui::testing::artifactPath(name))) << name.toStdString();
  }

  // Every control the user reads or presses, as far as its scroller shows it, on the screen;
  // controls outside a scroller whole in the window.
  QStringList offScreen() const {
    QStringList out;
    if (!area.contains(win->frameGeometry())) {
      out << QStringLiteral("window %1,%2 %3x%4 beyond the screen")
                 .arg(win->frameGeometry().x())
                 .arg(win->frameGeometry().y())
                 .arg(win->frameGeometry().width())
                 .arg(win->frameGeometry().height());
    }
    for (QWidget* w : win->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(win.get()) || !isLeaf(w)) continue;
      const QRect shown = shownPart(w, win.get());
      if (shown.isEmpty()) continue;  // scrolled out of view: the scroller reaches it
      if (!area.contains(onDesktop(shown))) out << QStringLiteral("off the screen: ") + describe(w);
      if (!insideScroller(w, win.get()) && !win->rect().contains(inWindow(w, win.get()))) {
        out << QStringLiteral("outside the window: ") + describe(w);
      }
    }
    return out;
  }
};

TEST_F(OnScreen, EveryControlOfTheShellLiesOnTheScreen) {
  for (const QSize screen : {QSize(1366, 768), QSize(1920, 1080)}) {
    for (const char* role : {"proxy", "client"}) {
      for (const char* word : {"relaying", "connecting", "dropped", "offline", "unreachable", "sim"}) {
        for (const char* tab : {"relay", "mesh", "sim"}) {
          SCOPED_TRACE(QStringLiteral("%1x%2 %3 %4 %5")
                           .arg(screen.width())
                           .arg(screen.height())
                           .arg(QString::fromLatin1(role), QString::fromLatin1(word),
                                QString::fromLatin1(tab))
                           .toStdString());
          TearDown();
          SetUp();
          install(screen);
          ui->role = role;
          applyPreview(*ui, word);
          ui->tabKey = tab;
          start();
          const QStringList problems = offScreen();
          EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
          EXPECT_LE(win->height(), screen.height());
          EXPECT_LE(win->width(), screen.width());
          // The console keeps its rows however short the screen.
          for (int i = 0; i < 14; ++i) {
            ui->appendLog("06:00:00.0000", "INFO", "app", "console line " + std::to_string(i));
          }
          ASSERT_TRUE(QTest::qWaitFor([&] { return ui->consoleRowTexts().size() >= 14; }, 10000));
          settle();
          auto* scroll = find<QScrollArea>(QStringLiteral("consoleScroll"));
          ASSERT_NE(scroll, nullptr);
          const int room = roomForMinConsoleLines(scroll);
          ASSERT_GT(room, 0) << "no console row to measure";
          EXPECT_GE(scroll->viewport()->height(), room)
              << "console " << scroll->viewport()->height() << " px high, " << kConsoleMinLines
              << " rows need " << room;
          saveScreenShot(QStringLiteral("screen%1_%2_%3_%4")
                       .arg(screen.width())
                       .arg(QString::fromLatin1(role), QString::fromLatin1(word), QString::fromLatin1(tab)));
        }
      }
    }
  }
}

TEST_F(OnScreen, TheRelayColumnScrollsWhereTheScreenIsShorterThanItNeeds) {
  install(QSize(1366, 768));
  ui->role = "proxy";
  applyPreview(*ui, "relaying");
  start();
  const int fitted = static_cast<int>(std::ceil(1.1 * ui->fitHeight()));
  ASSERT_GT(fitted, 768) << "the fitted shell is no taller than this screen";
  EXPECT_LE(win->frameGeometry().height(), 768);
  auto* column = find(QStringLiteral("relayLeftHost"));
  ASSERT_NE(column, nullptr);
  QScrollArea* scroller = nullptr;
  for (QWidget* p = column->parentWidget(); p && !scroller; p = p->parentWidget()) {
    scroller = qobject_cast<QScrollArea*>(p);
  }
  ASSERT_NE(scroller, nullptr);
  EXPECT_GT(scroller->verticalScrollBar()->maximum(), 0) << "the column is cut, not scrolled";
  // Scrolled to its end, the column's last card shows.
  scroller->verticalScrollBar()->setValue(scroller->verticalScrollBar()->maximum());
  settle();
  QWidget* card = find(QStringLiteral("droneLink"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(area.contains(onDesktop(shownPart(card, win.get()))));
  EXPECT_EQ(shownPart(card, win.get()).height(), card->height()) << "the last card is not whole";
  saveShot(QStringLiteral("screen1366_proxy_relaying_scrolled"));
}

// The mesh tab at both screen sizes in the gateway states with the most under the card: a
// failed USB scan ("No gateway detected", the "Bluetooth" and "Scan USB again" buttons, the
// notice), and that with a failed Bluetooth scan the user asked for. Everything in the left
// column lies whole inside the column's view (no right border cut off), and the node table needs
// no sideways scroll to reach its remove column.
TEST_F(OnScreen, TheMeshTabFitsItsColumnsWhenNoGatewayIsFound) {
  for (const QSize screen : {QSize(1366, 768), QSize(1920, 1080)}) {
    for (const bool bleFailed : {false, true}) {
      SCOPED_TRACE(QStringLiteral("%1x%2 %3").arg(screen.width()).arg(screen.height())
                       .arg(bleFailed ? "bluetooth failed" : "blocked").toStdString());
      TearDown();
      SetUp();
      install(screen);
      ui->role = "proxy";
      applyPreview(*ui, "relaying");
      ui->tabKey = "mesh";
      start();
      MeshState& m = *ui->mesh;
      m.paused.store(false);
      m.started.store(true);
      m.lastScan.store(std::make_shared<const quibo::sensormesh::GatewayScan>(
          quibo::sensormesh::GatewayScan{quibo::sensormesh::ScanNoPorts, "", {}}));
      if (bleFailed) m.bleScanError = "Bluetooth scan failed: no Bluetooth adapter found";
      refreshMeshGateway(*ui);
      settle();
      ASSERT_EQ(find(QStringLiteral("meshGatewayCard"))->property("state").toString(), QStringLiteral("blocked"));
      ASSERT_NE(find(QStringLiteral("meshGatewayRescan")), nullptr);
      ASSERT_NE(find(QStringLiteral("meshScanNotice")), nullptr);
      if (bleFailed) {
        ASSERT_NE(find(QStringLiteral("meshBleScanNotice")), nullptr);
      }
      QWidget* left = find(QStringLiteral("meshLeft"));
      ASSERT_NE(left, nullptr);
      QScrollArea* scroller = left->findChild<QScrollArea*>();
      ASSERT_NE(scroller, nullptr);
      QWidget* view = scroller->viewport();
      QStringList cut;
      for (QWidget* w : scroller->widget()->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(win.get())) continue;
        const QRect r(w->mapTo(view, QPoint(0, 0)), w->size());
        if (r.left() < 0 || r.right() >= view->width()) {
          cut << QStringLiteral("%1 at x %2..%3 of %4").arg(describe(w)).arg(r.left()).arg(r.right())
                     .arg(view->width());
        }
      }
      EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
      auto* table = qobject_cast<QAbstractScrollArea*>(find(QStringLiteral("meshNodeTable")));
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0)
          << "the node table is " << table->horizontalScrollBar()->maximum() << " px wider than its area";
      saveScreenShot(QStringLiteral("screen%1_mesh_%2").arg(screen.width())
                         .arg(bleFailed ? "ble_failed" : "blocked"));
    }
  }
}

// Two windows on one 1920 x 1080 screen, each given its half (as the demo runs them): each is
// fitted and placed inside its half, every control on it, and neither covers the other.
TEST_F(OnScreen, AWindowGivenPartOfTheScreenKeepsToIt) {
  struct Half {
    const char* role;
    const char* area;
    QRect rect;
  };
  const Half halves[] = {
      {"proxy", "0,0,960,1080", QRect(0, 0, 960, 1080)},
      {"client", "960, 0, 960, 1080", QRect(960, 0, 960, 1080)},
  };
  for (const Half& h : halves) {
    SCOPED_TRACE(h.role);
    TearDown();
    SetUp();
    quibo::gui::testing::ScopedEnv given("QUIBO_GUI_WINDOW_AREA", h.area);
    install(QSize(1920, 1080));
    ui->role = h.role;
    applyPreview(*ui, "relaying");
    start();
    const QRect frame = win->frameGeometry();
    const QString where = QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
    // Standing at its half's outer edge, wider than its half only by what its minimum needs.
    // Narrowed from its usual 1398 to what it needs (its minimum is above 960).
    EXPECT_LT(frame.width(), 1100) << where.toStdString();
    EXPECT_TRUE(frame.top() >= h.rect.top() && frame.bottom() <= h.rect.bottom()) << where.toStdString();
    if (h.rect.left() == 0) {
      EXPECT_EQ(frame.left(), 0) << where.toStdString();
    } else {
      EXPECT_EQ(frame.right(), 1919) << where.toStdString();
    }
    const QStringList problems = offScreen();
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    saveScreenShot(QStringLiteral("screen1920_half_%1").arg(QString::fromLatin1(h.role)));
  }
  // Text that is not four numbers leaves the whole screen.
  TearDown();
  SetUp();
  quibo::gui::testing::ScopedEnv given("QUIBO_GUI_WINDOW_AREA", "left half");
  install(QSize(1920, 1080));
  ui->role = "proxy";
  applyPreview(*ui, "relaying");
  start();
  EXPECT_EQ(win->width(), 1398);
}

TEST_F(OnScreen, ARebuildGrowsTheWindowOnlyWithinTheScreen) {
  for (const QSize screen : {QSize(1366, 768), QSize(1920, 1080)}) {
    SCOPED_TRACE(screen.height());
    TearDown();
    SetUp();
    install(screen);
    // The sign-in screen first, centred; then the signed-in shell twice (sign-in, then an
    // organisation switch), each time built anew.
    ui->role = "proxy";
    ui->relayState = "signedout";
    start();
    EXPECT_TRUE(area.contains(win->frameGeometry()));
    applyPreview(*ui, "relaying");
    ui->render();
    settle();
    const QSize afterSignIn = win->size();
    EXPECT_TRUE(area.contains(win->frameGeometry())) << win->frameGeometry().y() << " + "
                                                     << win->frameGeometry().height();
    ui->render();
    settle();
    EXPECT_EQ(win->size(), afterSignIn);
    const QStringList problems = offScreen();
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
  }
}

}  // namespace
