/*
 * Feeds lines into a ConsoleState, lets its panel draw them as real Qt widgets and compares the
 * rows with the store. Lines enter through appendLog, but the redraw comes later on the event
 * loop, so tests call settle() or wait on a counter before reading consoleRowTexts(). A level pill
 * replaces the whole panel through the refreshConsolePanel hook, while typing in the search box
 * narrows the rows and keeps the entry. The SeedStartupLogs tests use no widget: they capture the
 * messages of seedStartupLogs, and first reset the process-wide log file and local problems that
 * earlier tests may have left.
 */
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "clilog/clilog.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/shell/console.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/runlog.h"

namespace quibo::gui {
namespace {

// A console panel shown in a 1000-wide host on the offscreen screen.
class ConsolePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<QWidget>();
    host->setObjectName("consoleHost");
    host->resize(1000, 420);
    // Screenshot samples a pixel near the bottom right corner and expects colConsole, which this
    // background supplies where the panel itself paints nothing.
    QPalette pal = host->palette();
    pal.setColor(QPalette::Window, colConsole.q());
    host->setPalette(pal);
    host->setAutoFillBackground(true);
    layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The state has its panel replaced through this hook, so a click on a level pill ends in
    // showPanel() and shows up in panelsBuilt.
    state.refreshConsolePanel = [this] { showPanel(); };
    showPanel();
    host->show();
    // Wrapping depends on the width the layout really gives, so no test may start before the
    // window is up. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  }

  // Swaps in a newly built panel. The old one goes through deleteLater() because the call can come
  // from a click on one of its own pills, which must outlive its handler. Until the event loop
  // runs, the host therefore holds both panels.
  void showPanel() {
    if (panel != nullptr) panel->deleteLater();
    panel = state.console();
    layout->addWidget(panel);
    ++panelsBuilt;
  }

  // Waits for the redraw of what was appended.
  void settle() {
    // consolePending is read under logsMu because appendLog may be running on another thread.
    // qWaitFor keeps the event loop turning, without which the redraw could not happen. A timeout
    // here ends settle() but not the calling test.
    ASSERT_TRUE(QTest::qWaitFor([this] {
      std::lock_guard lock(state.logsMu);
      return !state.consolePending;
    }));
    // Gives layout and other work posted by the redraw a little time to run.
    QTest::qWait(20);
  }

  template <typename T>
  T* child(const char* name) {
    // A missing widget is recorded as a failure but still returned as null, so a caller that
    // dereferences the result has to check it.
    T* w = host->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Declared before host so that it is destroyed after it: the widgets go while the state they
  // were built from still exists.
  ConsoleState state;
  std::unique_ptr<QWidget> host;
  // The layout and the panel belong to host through Qt's parent links, hence the plain pointers.
  QVBoxLayout* layout = nullptr;
  QWidget* panel = nullptr;
  int panelsBuilt = 0;
};

TEST_F(ConsolePanel, StoreKeepsTheNewest300) {
  for (int i = 1; i <= 301; ++i) state.appendLog("", "info", "app", "line " + std::to_string(i));
  const std::vector<logLine> logs = state.logsCopy();
  ASSERT_EQ(logs.size(), kConsoleLines);
  EXPECT_EQ(logs.front().msg, "line 2");
  EXPECT_EQ(logs.back().msg, "line 301");
  settle();
  const std::vector<std::string> rows = state.consoleRowTexts();
  ASSERT_EQ(rows.size(), kConsoleLines);
  EXPECT_NE(rows.front().find("line 2"), std::string::npos);
}

TEST_F(ConsolePanel, RowsShowPaddedColumnsAndLevelColours) {
  // A row is the time padded to 12 characters, the level to 6 and the source to 10, then the
  // message. A missing time leaves 12 blanks, and a source is cut to 9 bytes so that a space
  // always follows: "sim/mavlink" becomes "sim/mavli ".
  state.appendLog("15:04:05.123", "info", "RTP", "tunnel 3 ready");
  state.appendLog("", "error", "sim/mavlink", "boom");
  // Nine bytes of the source would end inside the "é": the cut keeps the character out whole.
  state.appendLog("", "warn", "abcdefgh\xc3\xa9", "");
  settle();
  const std::vector<std::string> rows = state.consoleRowTexts();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "15:04:05.123INFO  RTP       tunnel 3 ready");
  EXPECT_EQ(rows[1], "            ERROR sim/mavli boom");
  EXPECT_EQ(rows[2], "            WARN  abcdefgh  ");

  const std::vector<consoleRowView> views = state.consoleRowViews();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].levelColour, colSage.q());
  EXPECT_EQ(views[0].messageColour, colT2.q());
  // An error tints its message as well as its level.
  EXPECT_EQ(views[1].levelColour, colDanger.q());
  EXPECT_EQ(views[1].messageColour, QColor(0xd8, 0xaa, 0xaa));
  EXPECT_EQ(views[2].levelColour, colAmber.q());
  EXPECT_EQ(views[2].pieces, std::vector<std::string>{""});  // an empty message is one empty text
  EXPECT_EQ(host->findChildren<QWidget*>("consoleRow").size(), 3);
}

// The longest message piece of the only row.
std::size_t longestPiece(const std::vector<std::string>& rows, std::size_t* pieces) {
  // With no row, or more than one, the result is 0 and *pieces stays as it was. A caller polling
  // for a larger value then simply goes on waiting.
  if (rows.size() != 1) return 0;
  const std::string text = rows[0].substr(28);  // after time, level and source
  std::size_t longest = 0, start = 0;
  *pieces = 0;
  // The bound is inclusive so that an empty last piece counts too. For "ab\ncde" the pieces end at
  // 2 and 6, start then becomes 7 and the loop stops with 2 pieces, the longest being 3.
  while (start <= text.size()) {
    // The last piece has no newline after it; min() turns npos into the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    longest = std::max(longest, end - start);
    ++*pieces;
    start = end + 1;
  }
  return longest;
}

TEST_F(ConsolePanel, LongMessagesWrapAtTheScrollerWidth) {
  std::string msg;
  // Ten words of 6 bytes and fifty of 7, spaces included, make 410 bytes: at most 109 to a line,
  // that needs at least 4 lines.
  for (int i = 0; i < 60; ++i) msg += "word" + std::to_string(i) + " ";
  state.appendLog("", "info", "app", msg);
  settle();
  std::size_t pieces = 0;
  std::size_t longest = longestPiece(state.consoleRowTexts(), &pieces);
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(longest, 109u);  // (1000 - 255) / 6.8
  EXPECT_GT(longest, 60u);   // not the width used before the scroller is laid out

  // A wider window rewraps the rows already drawn, with no new line.
  host->resize(1600, 420);
  // A piece above 109 cannot come from the old width, so reaching it proves that the resize alone
  // caused a new wrap.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return longestPiece(state.consoleRowTexts(), &pieces) > 109u;
  }));
  EXPECT_LE(longestPiece(state.consoleRowTexts(), &pieces), 197u);  // (1600 - 255) / 6.8
}

TEST_F(ConsolePanel, ClearEmptiesTheStoreAndTheBody) {
  state.appendLog("", "info", "app", "one");
  state.appendLog("", "info", "app", "two");
  settle();
  ASSERT_EQ(state.consoleRowTexts().size(), 2u);
  // Nothing waits after the click: the store and the rows must both be empty once mouseClick
  // returns.
  QTest::mouseClick(child<QWidget>("consoleClear"), Qt::LeftButton);
  EXPECT_TRUE(state.logsCopy().empty());
  EXPECT_TRUE(state.consoleRowTexts().empty());  // an empty store draws nothing at all
}

TEST_F(ConsolePanel, SearchNarrowsTheRowsAndSaysWhenNoneMatch) {
  state.appendLog("12:00:00.000", "info", "RTP", "stream up");
  state.appendLog("12:00:01.000", "info", "app", "Saw RTP packets");
  state.appendLog("12:00:02.000", "warn", "net", "keepalive late");
  settle();
  auto* search = child<QLineEdit>("consoleSearch");
  ASSERT_NE(search, nullptr);
  // Lower-case "rtp" finds the source of the first line and the message of the second, so the
  // search ignores case and looks at both columns.
  QTest::keyClicks(search, "rtp");
  EXPECT_EQ(state.logSearch, "rtp");
  EXPECT_EQ(state.consoleRowTexts().size(), 2u);
  EXPECT_EQ(host->findChild<QLineEdit*>("consoleSearch"), search);  // the entry stays

  // The entry now holds "rtpzzz". The placeholder appears as a row text of its own, while the
  // store keeps its three lines.
  QTest::keyClicks(search, "zzz");
  EXPECT_EQ(state.consoleRowTexts(), std::vector<std::string>{"no matching lines"});
  EXPECT_EQ(state.logsCopy().size(), 3u);
}

TEST_F(ConsolePanel, PillsFilterByLevelThroughAPanelRebuild) {
  state.appendLog("", "info", "app", "plain");
  state.appendLog("", "warn", "app", "careful");
  state.appendLog("", "debug", "mesh", "frame 7");
  settle();
  const int before = panelsBuilt;
  QTest::mouseClick(child<QWidget>("consolePill_debug"), Qt::LeftButton);
  // The rebuild need not be done when the click returns, so the test waits for the count. The
  // filter lives in the state, which is why the new panel already shows the narrowed rows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panelsBuilt == before + 1; }));
  EXPECT_EQ(state.logFilter, "debug");
  std::vector<std::string> rows = state.consoleRowTexts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("frame 7"), std::string::npos);

  // child() searches the whole host, where the replaced panel stays until its deleteLater() runs;
  // without this pause it could return the old pill.
  QTest::qWait(10);  // the old panel goes
  QTest::mouseClick(child<QWidget>("consolePill_error"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return panelsBuilt == before + 2; }));
  EXPECT_EQ(state.consoleRowTexts(), std::vector<std::string>{"no matching lines"});
}

TEST_F(ConsolePanel, ABurstFromAnotherThreadIsDrawnOnce) {
  // Finishes earlier drawing first, so that it is not counted as part of the burst.
  settle();
  const int before = state.consoleRebuilds;
  std::thread writer([this] {
    for (int i = 0; i < 1000; ++i) state.appendLog("", "info", "app", "burst " + std::to_string(i));
  });
  // The GUI thread is blocked here and runs no events, so the 1000 appends are over before a
  // redraw can start there. The 300 rows left are "burst 700" to "burst 999".
  writer.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.consoleRebuilds > before; }));
  QTest::qWait(3 * kConsoleRedrawMs);  // room for any further redraw to show up
  EXPECT_EQ(state.consoleRebuilds, before + 1);
  const std::vector<std::string> rows = state.consoleRowTexts();
  ASSERT_EQ(rows.size(), kConsoleLines);
  EXPECT_NE(rows.back().find("burst 999"), std::string::npos);

  state.appendLog("", "info", "app", "after");  // a new burst gets its own redraw
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.consoleRebuilds == before + 2; }));
}

TEST_F(ConsolePanel, LiveMarkerFollowsTheRelayStateAtBuildTime) {
  EXPECT_EQ(host->findChild<QWidget*>("consoleLive"), nullptr);
  std::string relay = "relaying";
  // The hook reads relay by reference, so a new value is seen at the next showPanel().
  state.consoleRelayState = [&relay] { return relay; };
  showPanel();
  EXPECT_NE(panel->findChild<QWidget*>("consoleLive"), nullptr);
  relay = "idle";
  showPanel();
  // Looks in panel, not in host, since the previous panel with its marker may still be waiting
  // there for deletion.
  EXPECT_EQ(panel->findChild<QWidget*>("consoleLive"), nullptr);
}

TEST_F(ConsolePanel, Screenshot) {
  // The program's look for this one test; the other tests see the application as it was.
  const QPalette appPalette = QApplication::palette();
  const QString appSheet = qApp->styleSheet();
  QApplication::setPalette(quiboPalette());
  qApp->setStyleSheet(quiboStyleSheet());
  // A destructor puts the look back even when an ASSERT leaves the test early.
  struct restore {
    QPalette palette;
    QString sheet;
    ~restore() {
      qApp->setStyleSheet(sheet);
      QApplication::setPalette(palette);
    }
  } restoreLook{appPalette, appSheet};
  state.consoleRelayState = [] { return std::string("relaying"); };
  // Builds the panel again so that it picks up the new look and the relay state.
  showPanel();
  state.appendLog("15:04:05.123", "info", "app", "quibo-relay 0.1.43 build 52 (linux/amd64) started");
  state.appendLog("15:04:05.124", "info", "cfg", "control server = api.quibo.example");
  state.appendLog("15:04:06.310", "warn", "net", "keepalive late, retrying");
  state.appendLog("15:04:07.002", "error", "rtsp", "camera refused the connection");
  state.appendLog("15:04:07.530", "debug", "mesh", "frame from node \xc3\xa9t\xc3\xa9-3");
  // Longer than the 109 characters that fit this width, so the picture also shows a wrapped
  // message.
  state.appendLog("15:04:08.001", "info", "relay",
                  "registered with the relay server as proxy; forwarding MAVLink on 127.0.0.1:14550 "
                  "and video from rtsp://192.168.1.20:8554/main to the operator's client");
  settle();
  QTest::qWait(50);
  const QImage shot = host->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  // A text-free point on the right of the body shows what lies behind the panel.
  EXPECT_EQ(shot.pixelColor(shot.width() - 5, shot.height() - 5), colConsole.q());
  // QImage::save does not create missing folders.
  QDir().mkpath(QUIBO_ARTIFACT_DIR);
  EXPECT_TRUE(shot.save(QStringLiteral(QUIBO_ARTIFACT_DIR "/console.png")));
}

TEST(SeedStartupLogs, FiveLinesWithTheBareHost) {
  closeLogFile();
  resetLocalProblemsForTest();
  ConsoleState state;
  StartupFacts facts;
  facts.version = "0.1.43";
  facts.build = "52";
  facts.signedIn = true;
  facts.userEmail = "pilot@example.com";
  // Scheme, port and path are there to be stripped: the log line names the bare host.
  facts.server = "https://api.quibo.example:8443/v1";
  facts.role = "proxy";
  facts.relayState = "idle";
  clilog::CaptureSink sink;
  state.seedStartupLogs(facts);
  const std::string os = std::string(buildOS()) + "/" + buildArch();
  EXPECT_EQ(sink.Messages(),
            (std::vector<std::string>{"[app] quibo-relay 0.1.43 build 52 (" + os + ") started",
                                      "[auth] device authorized \xc2\xb7 pilot@example.com",
                                      "[cfg] control server = api.quibo.example",
                                      "[relay] role=proxy \xc2\xb7 idle"}));

  sink.Clear();
  // userEmail stays filled in, which shows that signedIn alone decides between the two sign-in
  // lines.
  facts.signedIn = false;
  state.seedStartupLogs(facts);
  ASSERT_EQ(sink.Messages().size(), 4u);  // no run log open: no log-file line
  EXPECT_EQ(sink.Messages()[1], "[auth] no stored credential \xc2\xb7 device sign-in required");
}

// Problems met before the log pipe ran come right after the first line, and the sign-in line
// does not claim that nothing is stored when the store could not be read.
TEST(SeedStartupLogs, LocalProblemsComeFirstAndTheAuthLineStaysTrue) {
  closeLogFile();
  resetLocalProblemsForTest();
  // No sink is listening yet. The problem is kept and comes out later, when seedStartupLogs runs.
  noteContextUnreadable(Error::New("parse config.json: unterminated object at offset 41"));
  // Every later reader of the file meets the same problem: said once.
  noteContextUnreadable(Error::New("parse config.json: unterminated object at offset 41"));
  ConsoleState state;
  StartupFacts facts;
  facts.role = "client";
  facts.relayState = "signedout";
  clilog::CaptureSink sink;
  state.seedStartupLogs(facts);
  const std::vector<std::string> got = sink.Messages();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1],
            "[cfg] config.json could not be read: parse config.json: unterminated object at offset "
            "41; using defaults, file left unchanged");
  EXPECT_EQ(got[2], "[auth] stored credential unreadable \xc2\xb7 device sign-in required");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& m) { return m.find("config.json") != std::string::npos; }),
            1);

  // Once the pipe runs, a problem is logged at once (and only once).
  sink.Clear();
  noteCredentialUnreadable(Error::New("parse /c/credentials.json: x"));
  EXPECT_EQ(sink.Messages(),
            (std::vector<std::string>{"[auth] stored credential could not be read: parse "
                                      "/c/credentials.json: x; signed out, file left unchanged"}));
  // The noted problems are shared by the whole process and would otherwise show up in later tests.
  resetLocalProblemsForTest();
}

}  // namespace
}  // namespace quibo::gui
