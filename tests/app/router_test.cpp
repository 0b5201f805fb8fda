/*
 * Drives the shell's window with simulated clicks and repeated renders, and checks which screen,
 * tab and panels come up for a given role, relay state and set of hooks. Router is another name
 * for ShellFixture, whose ui, win and find() the tests share. A test fills in ui first and then
 * calls showWindow(); a later change of state takes effect through render(). Clicks and renders
 * are followed by settle() before widgets are looked up by object name.
 */
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QSplitterHandle>
#include <cmath>
#include <gtest/gtest.h>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/signin_placeholder.h"
#include "quibo-gui/shell/startup.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;
using quibo::gui::testing::centreIn;
using quibo::gui::testing::settle;
using quibo::gui::testing::ShellFixture;

// Collects labels at any depth below root, hidden ones included, so a match says that the text
// exists, not that it can be seen.
QStringList labelTexts(QWidget* root) {
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>()) out << l->text();
  return out;
}

using Router = ShellFixture;

TEST_F(Router, SignedOutWithARoleShowsTheSignInPlaceholder) {
  ui->role = "client";
  ui->relayState = "signedout";
  showWindow();
  EXPECT_NE(find("signInPlaceholder"), nullptr);
  EXPECT_EQ(win->size(), QSize(1326, 720));
  EXPECT_EQ(ui->chromeHost->content(), nullptr) << "no top bar";
  EXPECT_EQ(find("topBar"), nullptr);
  // (663, 360) is the middle of the 1326 x 720 window. The picture is indexed in device pixels, so
  // this holds at a device pixel ratio of 1.
  const QImage shot = win->grab().toImage();
  EXPECT_EQ(shot.pixelColor(663, 360).rgb(), colAppBg.q().rgb());
  saveShot(QStringLiteral("signin_placeholder"));
}

TEST_F(Router, ThePlaceholderSaysHowToSeeTheShellAndOffersChangeRole) {
  // The role is stored before the window opens, so that the check at the end can tell an untouched
  // file from one that Change role rewrote or emptied.
  writeFile(rolePath(), "proxy");
  ui->role = "proxy";
  ui->relayState = "signedout";
  showWindow();
  auto* line = find<QLabel>(QStringLiteral("signInPlaceholderLine"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text(), QString::fromUtf8(kSignInPlaceholderText));
  EXPECT_TRUE(line->text().contains(QStringLiteral("QUIBO_GUI_PREVIEW=relaying")));
  auto* change = find<QPushButton>(QStringLiteral("changeRoleButton"));
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->text(), QStringLiteral("Change role"));
  QTest::mouseClick(change, Qt::LeftButton);
  settle();
  EXPECT_NE(find("setupScreen"), nullptr) << "back on the role screen";
  QFile f(rolePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("proxy")) << "only Continue stores a role";
}

TEST_F(Router, SignInHookFillsTheBody) {
  ui->role = "proxy";
  ui->relayState = "signedout";
  // The hook returns a new label without a parent, and the shell has to take it in where the
  // placeholder would stand.
  ui->hooks.signInScreen = [](Ui&) {
    auto* l = new QLabel(QStringLiteral("sign in here"));
    l->setObjectName(QStringLiteral("signInBody"));
    return l;
  };
  showWindow();
  EXPECT_NE(find("signInBody"), nullptr);
  EXPECT_EQ(find("signInPlaceholder"), nullptr);
}

TEST_F(Router, ShellHasTopBarTabsAndItsFittedSize) {
  signedIn();
  showWindow();
  ASSERT_NE(find("topBar"), nullptr);
  for (const char* key : {"relay", "mesh", "sim"}) {
    EXPECT_NE(find(QString::fromLatin1("tab-") + key), nullptr) << key;
  }
  // The width is fixed, the height is the larger of two values: a fitHeight() of 655 gives 1.1 *
  // 655 = 720.5, rounded up to 721, and a window minimum of 760 would then win.
  EXPECT_EQ(win->width(), 1398);
  // The fitted height, unless the shell needs more to keep its bars and console rows whole.
  EXPECT_EQ(win->height(),
            std::max(static_cast<int>(std::ceil(1.1 * ui->fitHeight())), win->minimumSize().height()));
  auto* tag = find<QLabel>(QStringLiteral("buildTag"));
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->text(), QStringLiteral("v0.1.43 (build 52)"));
  // Only the sim tab has the badge.
  EXPECT_EQ(find(QStringLiteral("tab-sim"))->findChildren<QWidget*>(QStringLiteral("tabBadge")).size(), 1);
  EXPECT_TRUE(find(QStringLiteral("tab-relay"))->findChildren<QWidget*>(QStringLiteral("tabBadge")).isEmpty());
  EXPECT_TRUE(labelTexts(find(QStringLiteral("tab-sim"))).contains(QStringLiteral("DEV")));
  ASSERT_NE(find("roleStrip"), nullptr);
}

// The underline colour of each tab, sampled on the line itself (no text there).
QColor underlineOf(QWidget* window, QWidget* tabWidget) {
  QWidget* line = tabWidget->findChild<QWidget*>(QStringLiteral("tabUnderline"));
  // Without a line the result is an invalid colour, so the caller's comparison decides and no null
  // pointer is used.
  if (!line) return {};
  const QPoint p = line->mapTo(window, QPoint(line->width() / 2, line->height() / 2));
  return window->grab().toImage().pixelColor(p);
}

TEST_F(Router, TabsSwitchWorkspacesAndOnlyTheActiveOneIsUnderlined) {
  signedIn();
  showWindow();
  saveShot(QStringLiteral("shell_tab_relay"));
  // relay comes last because its picture was already taken above; the round ends with a switch
  // back to it.
  for (const char* key : {"mesh", "sim", "relay"}) {
    const QString name = QString::fromLatin1("tab-") + key;
    QTest::mouseClick(find(name), Qt::LeftButton, {}, QPoint(20, 10));
    settle();
    EXPECT_EQ(ui->tabKey, key);
    EXPECT_NE(find(QString::fromLatin1("workspace-") + key), nullptr) << key;
    for (const char* other : {"relay", "mesh", "sim"}) {
      // The line exists on inactive tabs as well, in the background colour. Names are compared
      // through std::string because == on two char pointers would compare addresses.
      const QColor want = std::string(other) == key ? colOlive.q() : colAppBg.q();
      EXPECT_EQ(underlineOf(win.get(), find(QString::fromLatin1("tab-") + other)).rgb(), want.rgb())
          << "on " << key << ", tab " << other;
      const bool bold = std::string(other) == key;
      for (QLabel* l : find(QString::fromLatin1("tab-") + other)->findChildren<QLabel*>()) {
        if (l->text() != QStringLiteral("DEV")) {
          EXPECT_EQ(l->font().bold(), bold) << other;
        }
      }
    }
    if (std::string(key) != "relay") saveShot(QString::fromLatin1("shell_tab_") + key);
  }
}

TEST_F(Router, TabSwitchesKeepTheConsoleAndItsLines) {
  signedIn();
  showWindow();
  ui->appendLog("12:00:00.000", "INFO", "relay", "first line kept");
  ui->appendLog("12:00:00.001", "WARN", "cloud", "second line kept");
  // Rows may reach the console some time after appendLog(), so the test waits before it takes the
  // snapshot that each tab has to show again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->consoleRowTexts().size() >= 2; }, 3000));
  // QPointer turns null when its object is deleted, so a host or panel that was destroyed and
  // rebuilt can't pass for the old one, even at the same address.
  QPointer<host> console = ui->consoleHost;
  QPointer<QWidget> panel = console->content();
  ASSERT_TRUE(panel);
  const std::vector<std::string> rows = ui->consoleRowTexts();

  for (const char* key : {"mesh", "sim", "relay"}) {
    QTest::mouseClick(find(QString::fromLatin1("tab-") + key), Qt::LeftButton, {}, QPoint(20, 10));
    settle();
    // Has to stop the test, as the checks below call through this pointer.
    ASSERT_TRUE(console) << "console host deleted on " << key;
    EXPECT_EQ(ui->consoleHost, console) << key;
    EXPECT_EQ(console->content(), panel) << "console panel rebuilt on " << key;
    EXPECT_TRUE(console->isVisible()) << key;
    EXPECT_EQ(console->window(), win.get()) << key;
    EXPECT_EQ(ui->consoleRowTexts(), rows) << key;
  }
  // Exactly one row more than the snapshot: the kept console still takes new lines, and the
  // switches have added none.
  ui->appendLog("12:00:01.000", "INFO", "app", "a line after the switches");
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->consoleRowTexts().size() == rows.size() + 1; }, 3000));
}

TEST_F(Router, RenderAgainRebuildsTheShellOnTheCurrentTab) {
  signedIn();
  showWindow();
  QTest::mouseClick(find(QStringLiteral("tab-sim")), Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  // Unlike a tab switch, render() has to replace the console host. The pointer is tested after
  // settle(), which leaves room for a deferred deletion.
  QPointer<host> oldConsole = ui->consoleHost;
  ui->render();
  settle();
  EXPECT_EQ(ui->tabKey, "sim");
  EXPECT_NE(find("workspace-sim"), nullptr);
  EXPECT_FALSE(oldConsole) << "hosts of the earlier shell are gone";
  // Going to the sign-in screen drops the console; lines arriving later must not reach it.
  ui->relayState = "signedout";
  ui->render();
  settle();
  ui->appendLog("12:00:02.000", "INFO", "app", "after sign-out");
  // Gives a late delivery time to happen while no console exists.
  QTest::qWait(200);
  EXPECT_NE(find("signInPlaceholder"), nullptr);
}

// The first pane's share of both panes, without the handle: sizes of 700 and 300 give 0.7. Needs
// two panes; if both are 0 high the result is NaN, which fails the EXPECT_NEAR checks.
double splitFraction(QSplitter* s) {
  const QList<int> sizes = s->sizes();
  return static_cast<double>(sizes[0]) / (sizes[0] + sizes[1]);
}

TEST_F(Router, MeshSplitStartsAtSeventyPercentAndKeepsADraggedPosition) {
  signedIn();
  showWindow();
  win->resize(1398, 1100);  // 30 % of the split is more than the console's ten rows
  QTest::mouseClick(find(QStringLiteral("tab-mesh")), Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  auto* split = find<QSplitter>(QStringLiteral("meshSplit"));
  ASSERT_NE(split, nullptr);
  // Keeps the drag below long enough to measure: a quarter of 201 px is still 50 px.
  ASSERT_GT(split->height(), 200);
  EXPECT_NEAR(splitFraction(split), 0.7, 0.02);

  // Drag the handle up by a quarter of the split's height.
  QSplitterHandle* handle = split->handle(1);
  // Handle 1 lies between the two panes; Qt keeps handle 0, before the first pane, hidden.
  ASSERT_NE(handle, nullptr);
  const QPoint grip(handle->width() / 2, handle->height() / 2);
  // Up is negative: a height of 800 gives dy = -200, with a stop at -100. The positions are
  // relative to the handle, which may itself move between the events, so the test measures where
  // the split ends instead of computing it.
  const int dy = -split->height() / 4;
  QTest::mousePress(handle, Qt::LeftButton, {}, grip);
  QTest::mouseMove(handle, grip + QPoint(0, dy / 2));
  QTest::mouseMove(handle, grip + QPoint(0, dy));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(0, dy));
  settle();
  const double dragged = splitFraction(split);
  ASSERT_LT(dragged, 0.6) << "the drag moved the split";

  QTest::mouseClick(find(QStringLiteral("tab-relay")), Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  QTest::mouseClick(find(QStringLiteral("tab-mesh")), Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  // Looked up again because the switches may have built a new splitter. ui keeps the position as
  // the first pane's share, not in pixels.
  auto* again = find<QSplitter>(QStringLiteral("meshSplit"));
  ASSERT_NE(again, nullptr);
  EXPECT_NEAR(splitFraction(again), dragged, 0.01);
  EXPECT_NEAR(ui->meshSplitOffset, dragged, 0.01);
  saveShot(QStringLiteral("shell_mesh_split"));
}

TEST_F(Router, PanelHooksLandInTheirHosts) {
  signedIn();
  // Makes a hook that returns a new label on each call. The inner lambda keeps only the pointer to
  // the name, which is enough for string literals, as they last as long as the program.
  auto named = [](const char* name) {
    return [name](Ui&) {
      auto* l = new QLabel(QString::fromLatin1(name));
      l->setObjectName(QString::fromLatin1(name));
      return l;
    };
  };
  ui->hooks.accountBlock = named("hookAccount");
  ui->hooks.statusPanel = named("hookStatus");
  ui->hooks.serverBar = named("hookServerBar");
  ui->hooks.meshNodeTable = named("hookNodeTable");
  ui->hooks.simColumn = named("hookSim");
  int meshModels = 0;
  ui->hooks.ensureMeshModel = [&meshModels](Ui&) { ++meshModels; };
  showWindow();
  EXPECT_TRUE(ui->accountHost->isAncestorOf(find("hookAccount")));
  EXPECT_TRUE(ui->statusHost->isAncestorOf(find("hookStatus")));
  EXPECT_TRUE(ui->serverBarHost->isAncestorOf(find("hookServerBar")));
  // The mesh model is made on demand: none when the shell first shows, one after the click on the
  // mesh tab.
  EXPECT_EQ(meshModels, 0);
  QTest::mouseClick(find(QStringLiteral("tab-mesh")), Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  EXPECT_EQ(meshModels, 1);
  EXPECT_NE(find("hookNodeTable"), nullptr);
  QTest::mouseClick(find(QStringLiteral("tab-sim")), Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  EXPECT_NE(find("hookSim"), nullptr);
  EXPECT_EQ(find("hookNodeTable"), nullptr);
}

TEST_F(Router, PreviewWordScreenshots) {
  for (const char* word : {"setup", "signedout", "sim", "relaying", "connecting", "dropped",
                           "offline", "unreachable"}) {
    auto fresh = std::make_unique<Ui>(app, win.get());
    // Starting values come first: applyPreview() changes them for words such as relaying, and
    // setting them afterwards would undo that.
    fresh->role = "client";
    fresh->relayState = "signedout";
    applyPreview(*fresh, word);
    win->setCentralWidget(fresh->windowContent());
    fresh->render();
    // The old Ui is destroyed only here, after the window has taken the new content and rendered
    // it.
    ui = std::move(fresh);
    win->show();
    settle();
    // setup and signedout are the two words without a shell; the other six must have a top bar,
    // offline and unreachable included.
    const bool shell = std::string(word) != "setup" && std::string(word) != "signedout";
    EXPECT_EQ(find("topBar") != nullptr, shell) << word;
    saveShot(QString::fromLatin1("preview_") + word);
  }
}

}  // namespace
