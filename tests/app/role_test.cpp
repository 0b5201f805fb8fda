/*
 * Checks how the machine's role is stored and how a user changes it: first the role file alone,
 * then the setup screen and the role strip in a shown window. A typical window test sets the state
 * in ui, calls showWindow, sends a click or key to a widget found by object name, and calls settle
 * before it looks again. The outcome is often read twice, from ui->role in memory and from the
 * bytes at rolePath, because the two can differ. A pick or a role change rebuilds widgets, so they
 * are looked up again afterwards.
 */
#include <QApplication>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QStyle>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/role.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;
using quibo::gui::testing::settle;
using quibo::gui::testing::ShellFixture;

// A file that cannot be opened reads as "<absent>", so one comparison tells a missing file from an
// empty one, which reads as "".
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

// Matches the whole text of a label, not a part of it, and searches nested children too; hidden
// labels count.
bool hasLabel(QWidget* root, const QString& text) {
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->text() == text) return true;
  }
  return false;
}

using RoleFile = ShellFixture;

TEST_F(RoleFile, OnlyTheTwoWordsCount) {
  struct Case {
    QByteArray content;  // "<absent>": no file
    const char* want;
  };
  // White space around the word is dropped, so "\t client\r\n" reads as "client", but case and
  // extra words are not forgiven: "Proxy" and "client proxy" both read as no role.
  const Case cases[] = {
      {"client", "client"},  {"proxy", "proxy"},     {"proxy\n  ", "proxy"},
      {"\t client\r\n", "client"}, {"Proxy", ""},    {"drone", ""},
      {"", ""},              {"client proxy", ""},   {"<absent>", ""},
  };
  for (const Case& c : cases) {
    // The "<absent>" case writes nothing, so without this it would read the file the case before
    // it left behind.
    QFile::remove(rolePath());
    if (c.content != "<absent>") writeFile(rolePath(), c.content);
    EXPECT_EQ(loadRole(), c.want) << c.content.toStdString();
  }
}

TEST_F(RoleFile, SaveWritesTheBareWordInThePerUserFolder) {
  EXPECT_EQ(QString::fromStdString(roleFilePath()), rolePath())
      << "the role file ignores QUIBO_CONFIG_DIR";
  saveRole("proxy");
  EXPECT_EQ(readAll(rolePath()), QByteArray("proxy"));
  EXPECT_EQ(loadRole(), "proxy");
  saveRole("client");
  // An exact match shows that the second save replaces the first and adds no line end: "proxy"
  // followed by "client" leaves just "client".
  EXPECT_EQ(readAll(rolePath()), QByteArray("client"));
#ifndef _WIN32  // a mode; Windows files have an ACL instead
  // The whole set is compared, so one extra bit, such as group write, fails too. Qt reports the
  // owner's rights a second time as the User flags when the current user owns the file, hence both
  // groups here.
  EXPECT_EQ(QFileInfo(rolePath()).permissions(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
#endif
  // The fixture's other configuration folder must not receive a copy of the role either.
  EXPECT_FALSE(QFile::exists(tmp.path() + "/cfg/role"));
}

TEST_F(RoleFile, NoConfigDirectoryReadsAndWritesNothing) {
  // A relative configuration path counts as no path at all; were it accepted, the role would
  // depend on the folder the program was started from.
  quibo::gui::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
#ifdef _WIN32
  qunsetenv("APPDATA");  // the fixture puts it back
#endif
  EXPECT_EQ(roleFilePath(), "");
  saveRole("proxy");
  EXPECT_EQ(loadRole(), "");
  // This path is relative to the working directory, so it would exist if the save had used the
  // setting as it stands.
  EXPECT_FALSE(QFile::exists(QStringLiteral("relative/dir/quibo/role")));
}

TEST(RoleInfo, RecordsPerRole) {
  const roleInfo& field = roleInfoFor("proxy");
  EXPECT_EQ(field.title, "In the field");
  EXPECT_EQ(field.icon, "drone");
  EXPECT_EQ(field.fieldKeys, (std::array<std::string, 2>{"", ""}));
  EXPECT_EQ(field.fieldVals, (std::array<std::string, 2>{"", ""}));
  // Whatever is not exactly "proxy" gets the command center's record, so a caller with no role
  // yet, or an odd one, still has a complete record to show.
  for (const char* other : {"client", "", "Proxy"}) {
    const roleInfo& cc = roleInfoFor(other);
    EXPECT_EQ(cc.title, "In the Command Center") << other;
    EXPECT_EQ(cc.fieldVals[0], "127.0.0.1:14551");
    EXPECT_EQ(cc.fieldVals[1], "127.0.0.1:5554");
  }
}

TEST_F(ShellFixture, SetupScreenContinuesAsClientByDefault) {
  ui->relayState = "signedout";
  showWindow();
  ASSERT_NE(find("setupScreen"), nullptr);
  EXPECT_EQ(win->size(), QSize(1326, 720));
  // While the setup screen is up the chrome's host stays empty.
  EXPECT_EQ(ui->chromeHost->content(), nullptr);
  EXPECT_TRUE(hasLabel(win.get(), QStringLiteral("Where is this machine?")));
  // The top left corner holds no text: the app background.
  EXPECT_EQ(win->grab().toImage().pixelColor(6, 6).rgb(), colAppBg.q().rgb());
  saveShot(QStringLiteral("role_screen"));

  auto* cont = find<QPushButton>(QStringLiteral("continueButton"));
  ASSERT_NE(cont, nullptr);
  QTest::mouseClick(cont, Qt::LeftButton);
  settle();
  EXPECT_EQ(ui->role, "client");
  EXPECT_EQ(readAll(rolePath()), QByteArray("client"));
  EXPECT_EQ(find("setupScreen"), nullptr);
  EXPECT_NE(find("signInPlaceholder"), nullptr) << "signed out: the sign-in screen follows";
}

TEST_F(ShellFixture, SetupScreenPickThenContinue) {
  signedIn();
  // An empty role is enough to bring up the setup screen, even for a user who is signed in.
  ui->role.clear();
  showWindow();
  auto* proxy = find(QStringLiteral("setupCard-proxy"));
  ASSERT_NE(proxy, nullptr);
  QTest::mouseClick(proxy, Qt::LeftButton, {}, QPoint(20, 20));
  settle();
  EXPECT_EQ(ui->role, "") << "a pick alone changes nothing";
  EXPECT_EQ(readAll(rolePath()), QByteArray("<absent>"));
  saveShot(QStringLiteral("role_screen_proxy"));
  // The button is looked up here, after the pick, because the pick rebuilds the screen and an
  // earlier pointer could be stale.
  QTest::mouseClick(find<QPushButton>(QStringLiteral("continueButton")), Qt::LeftButton);
  settle();
  EXPECT_EQ(ui->role, "proxy");
  EXPECT_EQ(readAll(rolePath()), QByteArray("proxy"));
  EXPECT_NE(find("workspace-relay"), nullptr) << "signed in: the shell follows";
}

// The role strip of a shown shell in a given relay state.
struct RoleStrip : ShellFixture {
  void showShell(const char* relayState) {
    signedIn("client");
    // Set before the window is shown, so that the strip is built for this state; a test that wants
    // a strip built for another state changes it afterwards.
    ui->relayState = relayState;
    showWindow();
  }
  void tapCard(const char* role) {
    QWidget* card = find(QString::fromLatin1("roleCard-") + role);
    // A failed assertion here leaves this helper alone, not the calling test, which then fails on
    // its own checks as well.
    ASSERT_NE(card, nullptr) << role;
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() / 2, card->height() / 2));
    settle();
  }
};

TEST_F(RoleStrip, TapsAreIgnoredWhileASessionIsLive) {
  struct Case {
    const char* state;
    const char* roleAfter;
    QByteArray file;
  };
  // A dropped session counts as free, like an idle one; connecting already locks the role, before
  // any relaying has begun.
  const Case cases[] = {
      {"idle", "proxy", "proxy"},
      {"connecting", "client", "<absent>"},
      {"relaying", "client", "<absent>"},
      {"dropped", "proxy", "proxy"},
  };
  for (const Case& c : cases) {
    // The idle case writes "proxy", so the file must go before the next case can show that its tap
    // wrote nothing.
    QFile::remove(rolePath());
    showShell(c.state);
    const bool live = std::string(c.state) == "connecting" || std::string(c.state) == "relaying";
    for (const char* role : {"client", "proxy"}) {
      QWidget* card = find(QString::fromLatin1("roleCard-") + role);
      ASSERT_NE(card, nullptr);
      // A locked card is not even built as a tappable, so the refusal does not rest on the click
      // handler alone.
      EXPECT_EQ(dynamic_cast<tappable*>(card) != nullptr, !live) << c.state << " " << role;
    }
    tapCard("proxy");
    EXPECT_EQ(ui->role, c.roleAfter) << c.state;
    EXPECT_EQ(readAll(rolePath()), c.file) << c.state;
  }
}

TEST_F(RoleStrip, StateTurningLiveAfterTheStripWasBuiltStillRefuses) {
  showShell("idle");
  // Changing the state rebuilds nothing here, so the card is still the tappable one built for
  // idle. The refusal has to come from a check made at the moment of the tap.
  ui->relayState = "relaying";
  tapCard("proxy");
  EXPECT_EQ(ui->role, "client");
  EXPECT_EQ(readAll(rolePath()), QByteArray("<absent>"));
}

TEST_F(RoleStrip, TappingTheCurrentRoleWritesNothing) {
  showShell("idle");
  tapCard("client");
  EXPECT_EQ(ui->role, "client");
  // ui->role would read "client" either way; the absent file is what shows that the tap did not go
  // through a save.
  EXPECT_EQ(readAll(rolePath()), QByteArray("<absent>"));
}

TEST_F(RoleStrip, ChangeRebuildsStripAndColumn) {
  int columns = 0;
  // This stands in for the relay column: it counts the builds and takes its label from the role at
  // build time, so a column built before the role changed would show the wrong text.
  ui->hooks.relayConfig = [&columns](Ui& u) {
    ++columns;
    auto* l = new QLabel(QString::fromStdString(roleInfoFor(u.role).cfgLabel));
    l->setObjectName(QStringLiteral("cfgLabel"));
    return l;
  };
  showShell("idle");
  // Showing the window may build the column more than once, so the tap is measured against this
  // count and must add exactly one.
  const int before = columns;
  // Kept for comparing addresses only; the rebuild may delete the widget, so it must not be used
  // after the tap.
  QWidget* oldStrip = ui->roleStripHost->content();
  tapCard("proxy");
  EXPECT_EQ(columns, before + 1);
  EXPECT_NE(ui->roleStripHost->content(), oldStrip);
  auto* label = find<QLabel>(QStringLiteral("cfgLabel"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Drone link"));
  saveShot(QStringLiteral("role_strip_proxy"));
}

}  // namespace

namespace {

using quibo::gui::testing::ScopedEnv;

// The focus ring of a focused card, drawn over it while the keyboard is in use.
bool ringShown(QWidget* card) {
  // A missing card gives false instead of a crash, so a failed lookup shows up as a failed
  // expectation.
  auto* ring = card ? card->findChild<QWidget*>(QStringLiteral("focusRing")) : nullptr;
  return ring && ring->isVisible();
}

QString focusedName() {
  QWidget* w = QApplication::focusWidget();
  return w ? w->objectName() : QStringLiteral("<none>");
}

using SetupKeyboard = ShellFixture;

TEST_F(SetupKeyboard, ContinueStartsFocusedAndReturnTakesIt) {
  ui->relayState = "signedout";
  showWindow();
  EXPECT_EQ(focusedName(), QStringLiteral("continueButton"));
  // The key is sent to the window, not to the focused button, and Continue must still take it.
  QTest::keyClick(win.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(ui->role, "client");
  EXPECT_EQ(readAll(rolePath()), QByteArray("client"));
}

TEST_F(SetupKeyboard, TabReachesBothCardsAndReturnPicksTheFocusedOne) {
  ui->relayState = "signedout";
  showWindow();
  ASSERT_EQ(focusedName(), QStringLiteral("continueButton"));
  // Back from Continue: the proxy card, then the client card, each with its ring.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  settle();
  EXPECT_EQ(focusedName(), QStringLiteral("setupCard-proxy"));
  EXPECT_TRUE(ringShown(find(QStringLiteral("setupCard-proxy"))));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  settle();
  EXPECT_EQ(focusedName(), QStringLiteral("setupCard-client"));
  EXPECT_FALSE(ringShown(find(QStringLiteral("setupCard-proxy")))) << "one ring at a time";

  // Forward again to the proxy card; Return picks it, and the rebuilt card keeps the focus.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  settle();
  ASSERT_EQ(focusedName(), QStringLiteral("setupCard-proxy"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_EQ(ui->role, "") << "Return on a card picks it, it does not continue";
  EXPECT_EQ(focusedName(), QStringLiteral("setupCard-proxy"));
  // Fetched after Return, since picking replaced the card that had the focus before.
  QWidget* card = find(QStringLiteral("setupCard-proxy"));
  ASSERT_TRUE(ringShown(card));
  // The ring is the primary text colour on the card's edge (the accent is the choice's border).
  const QImage shot = win->grab().toImage();
  // One pixel in from the left edge and half way down: on the border, away from the corners and
  // the card's content.
  const QPoint edge = card->mapTo(win.get(), QPoint(1, card->height() / 2));
  EXPECT_EQ(shot.pixelColor(edge).rgb(), colT1.q().rgb());
  saveShot(QStringLiteral("role_screen_keyboard_focus"));

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  settle();
  EXPECT_EQ(focusedName(), QStringLiteral("continueButton"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_EQ(ui->role, "proxy");
  EXPECT_EQ(readAll(rolePath()), QByteArray("proxy"));
}

TEST_F(SetupKeyboard, ContinueCarriesTheThemesGlyphNotTheStylesIcon) {
  ui->relayState = "signedout";
  showWindow();
  auto* cont = find<QPushButton>(QStringLiteral("continueButton"));
  ASSERT_NE(cont, nullptr);
  // Both images are brought to one format, so that the comparison below is about pixels and not
  // about how each was stored.
  const QImage mine = cont->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage system = QApplication::style()
                            ->standardIcon(QStyle::SP_ArrowForward)
                            .pixmap(16, 16)
                            .toImage()
                            .convertToFormat(QImage::Format_ARGB32);
  EXPECT_NE(mine, system);
  // Drawn in one ink only: every pixel it paints is the button's dark ink.
  int painted = 0;
  for (int y = 0; y < mine.height(); ++y) {
    for (int x = 0; x < mine.width(); ++x) {
      const QColor c = mine.pixelColor(x, y);
      // Faint edge pixels are skipped because their colour is too coarse once alpha is divided
      // out: at alpha 10 a channel has 11 possible levels, about 25 apart.
      if (c.alpha() < 64) continue;
      ++painted;
      // The three channel differences are added up. At alpha 64 the levels lie about 4 apart, so
      // rounding can cost about 2 a channel, 6 in all.
      EXPECT_LE(std::abs(c.red() - colDarkInk.r) + std::abs(c.green() - colDarkInk.g) +
                    std::abs(c.blue() - colDarkInk.b),
                6)
          << x << "," << y;
    }
  }
  // With nothing painted the loop above would check no pixel and pass.
  EXPECT_GT(painted, 4) << "an empty icon";
}

TEST_F(RoleStrip, ALockedCardIsDimmedAndSaysWhy) {
  for (const char* state : {"idle", "relaying", "connecting"}) {
    // Each state gets a fresh fixture. The first pass tears down what the framework set up, and
    // the last SetUp is matched by the framework's own TearDown, so the calls stay paired.
    TearDown();
    SetUp();
    showShell(state);
    const bool live = std::string(state) != "idle";
    for (const char* role : {"client", "proxy"}) {
      QWidget* card = find(QString::fromLatin1("roleCard-") + role);
      ASSERT_NE(card, nullptr);
      auto* dim = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
      // A free card carries no opacity effect at all, rather than one set to full opacity.
      EXPECT_EQ(dim != nullptr, live) << state << " " << role;
      if (dim) {
        EXPECT_LT(dim->opacity(), 0.6);
      }
      EXPECT_EQ(card->toolTip(), live ? QString::fromUtf8(kLockedReason) : QString()) << state;
      EXPECT_EQ(card->focusPolicy() != Qt::NoFocus, !live) << "only a free card takes the focus";
    }
    if (live) saveShot(QString::fromLatin1("role_strip_locked_") + state);
  }
}

TEST_F(RoleStrip, AFreeCardIsReachedByTabAndChangedByReturn) {
  showShell("idle");
  QWidget* proxy = find(QStringLiteral("roleCard-proxy"));
  ASSERT_NE(proxy, nullptr);
  // Tab until the proxy card has the focus (the tabs come first).
  for (int i = 0; i < 12 && focusedName() != QStringLiteral("roleCard-proxy"); ++i) {
    // The loop gives up after twelve presses, so a card that Tab cannot reach fails the assertion
    // below instead of hanging the test.
    QTest::keyClick(win.get(), Qt::Key_Tab);
    settle();
  }
  ASSERT_EQ(focusedName(), QStringLiteral("roleCard-proxy"));
  EXPECT_TRUE(ringShown(proxy));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_EQ(ui->role, "proxy");
  EXPECT_EQ(readAll(rolePath()), QByteArray("proxy"));
  // The strip was rebuilt; the keyboard stays on the card it used.
  EXPECT_EQ(focusedName(), QStringLiteral("roleCard-proxy"));
  EXPECT_TRUE(ringShown(find(QStringLiteral("roleCard-proxy"))));
}

// Keys sent to the window take the road a keyboard's keys take (shortcuts first, then the
// focused widget), not straight to a widget as the tests above send them.
void keyToWindow(QWidget* win, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  // windowHandle is null until the native window exists, so the window must have been shown before
  // this is called.
  QTest::keyClick(win->windowHandle(), key, mods);
  settle();
}

TEST_F(SetupKeyboard, ReturnOnAFocusedCardPicksItAsTheKeyboardSendsIt) {
  ui->relayState = "signedout";
  showWindow();
  ASSERT_EQ(focusedName(), QStringLiteral("continueButton"));
  // Shift goes with Backtab because that is how a keyboard delivers Shift+Tab.
  keyToWindow(win.get(), Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(focusedName(), QStringLiteral("setupCard-proxy"));
  keyToWindow(win.get(), Qt::Key_Return);
  // Had Continue taken the key, it would have stored the default "client", so an empty role proves
  // that the card got it.
  EXPECT_EQ(ui->role, "") << "Return on the focused card went to Continue";
  EXPECT_EQ(focusedName(), QStringLiteral("setupCard-proxy"));
  // The card is the chosen one now: Continue stores it.
  keyToWindow(win.get(), Qt::Key_Tab);
  ASSERT_EQ(focusedName(), QStringLiteral("continueButton"));
  keyToWindow(win.get(), Qt::Key_Return);
  EXPECT_EQ(ui->role, "proxy");
}

TEST_F(RoleStrip, ReturnOnAFocusedCardChangesTheRoleAsTheKeyboardSendsIt) {
  showShell("idle");
  for (int i = 0; i < 12 && focusedName() != QStringLiteral("roleCard-proxy"); ++i) keyToWindow(win.get(), Qt::Key_Tab);
  ASSERT_EQ(focusedName(), QStringLiteral("roleCard-proxy"));
  keyToWindow(win.get(), Qt::Key_Return);
  EXPECT_EQ(ui->role, "proxy");
  EXPECT_EQ(focusedName(), QStringLiteral("roleCard-proxy"));
  // Space does the same on the other card.
  keyToWindow(win.get(), Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(focusedName(), QStringLiteral("roleCard-client"));
  keyToWindow(win.get(), Qt::Key_Space);
  EXPECT_EQ(ui->role, "client");
}

// A focused card does not look chosen: its ring is not the chosen card's accent border.
TEST_F(RoleStrip, AFocusedCardLooksOtherThanTheChosenOne) {
  showShell("idle");
  for (int i = 0; i < 12 && focusedName() != QStringLiteral("roleCard-proxy"); ++i) keyToWindow(win.get(), Qt::Key_Tab);
  ASSERT_EQ(focusedName(), QStringLiteral("roleCard-proxy"));
  QWidget* focused = find(QStringLiteral("roleCard-proxy"));
  QWidget* chosen = find(QStringLiteral("roleCard-client"));
  ASSERT_TRUE(ringShown(focused));
  const QImage shot = win->grab().toImage();
  saveShot(QStringLiteral("role_strip_focus_and_choice"));
  // Samples the same spot on either card, one pixel in at mid height, from one screenshot, so the
  // two colours can be compared.
  auto edge = [&](QWidget* card) {
    return shot.pixelColor(card->mapTo(win.get(), QPoint(1, card->height() / 2)));
  };
  // Sum of the channel differences, from 0 for equal colours to 765 for black against white; the
  // limit of 120 below is an average of 40 a channel.
  auto apart = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  // The chosen card's border is the accent (blended at its edge); the focus ring is not.
  const QColor ring = edge(focused);
  EXPECT_GT(apart(ring, colOlive.q()), 120) << "focus ring " << ring.name().toStdString();
  EXPECT_GT(apart(ring, edge(chosen)), 120) << "focus ring " << ring.name().toStdString();
}

TEST_F(RoleStrip, TabsWorkFromTheKeyboardAndKeepTheFocus) {
  showShell("idle");
  for (int i = 0; i < 12 && focusedName() != QStringLiteral("tab-mesh"); ++i) {
    QTest::keyClick(win.get(), Qt::Key_Tab);
    settle();
  }
  ASSERT_EQ(focusedName(), QStringLiteral("tab-mesh"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_EQ(ui->tabKey, "mesh");
  EXPECT_NE(find("workspace-mesh"), nullptr);
  EXPECT_EQ(focusedName(), QStringLiteral("tab-mesh")) << "the rebuilt tab bar keeps the focus";
}

TEST_F(RoleStrip, APreviewNeverWritesTheRoleFile) {
  // The file starts with the role that the tap moves away from, so an overwrite and a removal
  // would both show.
  writeFile(rolePath(), "client");
  setPreviewMode(true);
  showShell("idle");
  tapCard("proxy");
  EXPECT_EQ(ui->role, "proxy") << "the preview still shows the change";
  EXPECT_EQ(readAll(rolePath()), QByteArray("client")) << "but the user's file is untouched";
}

}  // namespace

namespace {

TEST_F(RoleFile, ASaveOverAnythingButARoleKeepsItAsRoleBad) {
  struct Case {
    QByteArray before;  // "<absent>": no file
    bool copied;
  };
  // What decides is whether the old content reads as a role: "proxy\n" does, so no copy is made,
  // while an empty file does not and leaves an empty copy, which differs from "<absent>".
  const Case cases[] = {
      {"drone\n\x01", true}, {"Proxy", true}, {"", true}, {"proxy\n", false}, {"<absent>", false},
  };
  for (const Case& c : cases) {
    QFile::remove(rolePath());
    QFile::remove(rolePath() + ".bad");
    if (c.before != "<absent>") writeFile(rolePath(), c.before);
    EXPECT_TRUE(saveRole("client"));
    EXPECT_EQ(readAll(rolePath()), QByteArray("client"));
    // The copy must match byte for byte, control character included, so nothing is trimmed on the
    // way.
    EXPECT_EQ(readAll(rolePath() + ".bad"), c.copied ? c.before : QByteArray("<absent>"))
        << c.before.toStdString();
  }
}

// The role cannot be stored (where its folder belongs stands a file): the window says so on
// the screen the user is left on, and the role still applies.
TEST_F(ShellFixture, ARoleThatCannotBeSavedIsShownOnScreen) {
  // A plain file in the folder's place makes creating the folder fail on any platform, without
  // relying on permissions.
  writeFile(tmp.path() + "/xdg/quibo", "not a folder");
  ui->relayState = "signedout";
  showWindow();
  // This same pointer is used again after Continue, so the notice has to outlive the change from
  // the setup screen to the sign-in screen.
  auto* notice = find<QLabel>(QStringLiteral("localNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_FALSE(notice->isVisible()) << "nothing to say yet";
  QTest::mouseClick(find<QPushButton>(QStringLiteral("continueButton")), Qt::LeftButton);
  settle();
  EXPECT_EQ(ui->role, "client");
  EXPECT_NE(find("signInPlaceholder"), nullptr);
  ASSERT_TRUE(notice->isVisible());
  // Only the start and the end of the text are fixed; whatever stands between them is left
  // unchecked.
  EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Role could not be saved to ") + rolePath()))
      << notice->text().toStdString();
  EXPECT_TRUE(notice->text().endsWith(QStringLiteral("; it applies until the program ends")))
      << notice->text().toStdString();
  saveShot(QStringLiteral("notice_role_not_saved"));
}

}  // namespace
