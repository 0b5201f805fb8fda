// Names from outside never push the window or its controls off the screen: a 200-character
// user, organisation or server name is cut (whole in its tool tip) on a 1366 x 768 screen; and
// an unreadable config.json is said on the sign-in screen, with the server it falls back on.
#include <QComboBox>
#include <QFile>
#include <QLabel>

#include "account_fixture.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/relay/relay.h"

namespace quibo::gui::testing {
namespace {

using testsupport::FakeDeployment;

// Repeats word plus a space until at least n characters are there, then cuts to exactly n, often
// inside a word. "Augusta Ada King Lovelace" with its space is 26 long, so for 200 it is added 8
// times (208) and the last 8 are cut off.
QString longText(const QString& word, int n) {
  QString s;
  while (s.size() < n) s += word + QLatin1Char(' ');
  return s.left(n);
}

// globalRect puts widgets with different parents into one coordinate system, so contains() can
// compare a control with its bar or with the window.
struct LongNamesTest : AccountFixture {
  static QRect globalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }
};

TEST_F(LongNamesTest, TwoHundredCharacterNamesStayOnA1366Screen) {
  const QRect screen(0, 0, 1366, 768);
  // Set before the window is shown and fitted, so the layout is measured against 1366 x 768
  // whatever display the test runs on.
  ui->screenAreaOverride = [screen] { return screen; };
  const std::string userName = longText("Augusta Ada King Lovelace", 200).toStdString();
  const std::string orgName1 = longText("Analytical Engine Society", 200).toStdString();
  const std::string orgName2 = longText("Difference Engine Guild", 200).toStdString();
  const std::string serverName = longText("control-server-europe-west", 200).toStdString();
  modelA.AddOrg({"org-l1", orgName1, "pro"});
  modelA.AddOrg({"org-l2", orgName2, "pro"});
  // The user belongs to both organisations because the switcher only appears from two upwards;
  // with one, there would be no orgSwitcherLabel to measure.
  modelA.AddUser({"u-long", "ada@example.com", userName,
                  {{"org-l1", "ten-a", "team-a", "owner"}, {"org-l2", "ten-b", "team-b", "member"}}});
  // Two labels that differ only at their ends.
  const std::string stem = longText("Harbour Watch Camera North Pier", 120).toStdString();
  // The stem is 120 characters and each ending adds 6, giving 126. The two names share their first
  // 121 characters, so a cut at the end would make them look the same.
  modelA.SetDeployments("ten-a", {{"dep_long_a", stem + " Alpha", "active"},
                                  {"dep_long_b", stem + " Bravo", "active"}});
  cliconfig::Context c;
  c.Servers.push_back({serverName, apiA.BaseURL()});
  c.Servers.push_back({"B", apiB.BaseURL()});
  // The long name is also the key of the sign-in: ActiveServer and the persistTokens call below
  // must use the same string, or loadInitialState finds no tokens for the active server.
  c.ActiveServer = serverName;
  ASSERT_TRUE(cliconfig::SaveContext(c));
  ui->server = savedServer();
  FakeCloudModel::Pair p = modelA.Mint("u-long");
  // The model's pair is copied field by field into the client's own type, then stored, so the
  // start below finds a sign-in without going through the sign-in screen.
  serverapi::TokenPair pair;
  pair.AccessToken = p.access;
  pair.RefreshToken = p.refresh;
  pair.AccessTokenExpiresAt = p.access_expires;
  pair.RefreshTokenExpiresAt = p.refresh_expires;
  pair.UserID = "u-long";
  pair.Email = "ada@example.com";
  ASSERT_TRUE(persistTokens(serverName, pair));
  installRelay(*ui);
  ui->role = "client";
  ui->loadInitialState();
  ASSERT_TRUE(ui->signedIn);
  showWindow();
  startSignedInTasks(*ui, "");
  ASSERT_TRUE(quiet());
  ASSERT_EQ(ui->orgs.size() >= 2, true);
  ASSERT_EQ(ui->deployments.size(), 2u);
  // Asks for a size that fits the screen; settle lets the layout finish before any geometry is
  // read.
  ui->fitWindow(QSize(1100, 700));
  settle();

  EXPECT_LE(win->frameGeometry().width(), screen.width());
  // A window can be held to the screen while its content is squeezed, so the content's own minimum
  // is checked apart from the frame's width.
  EXPECT_LE(win->centralWidget()->minimumSizeHint().width(), screen.width())
      << "the content itself needs no more than the screen";

  auto* name = find<QLabel>("accountName");
  ASSERT_NE(name, nullptr);
  EXPECT_NE(name->text().toStdString(), userName);
  EXPECT_TRUE(name->text().contains(QStringLiteral("\u2026")));
  EXPECT_EQ(name->toolTip().toStdString(), userName);
  auto* org = find<QLabel>("orgSwitcherLabel");
  ASSERT_NE(org, nullptr);
  EXPECT_TRUE(org->text().contains(QStringLiteral("\u2026")));
  EXPECT_FALSE(org->toolTip().isEmpty());
  EXPECT_TRUE(globalRect(win.get()).contains(globalRect(find("orgSwitcher"))));

  // The server bar: the drop-down with the long name, and the status beside it, in the column.
  QWidget* bar = find("serverBar");
  auto* status = find<QLabel>("serverStatus");
  auto* select = find<QComboBox>("serverSelect");
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(select, nullptr);
  EXPECT_TRUE(globalRect(bar).contains(globalRect(status))) << "the status stays in the bar";
  EXPECT_TRUE(globalRect(bar).contains(globalRect(select))) << "and so does the drop-down's arrow";
  // Lying inside the bar is not enough: a label squeezed below its size hint would pass the check
  // above and still lose part of its text.
  EXPECT_GE(status->width(), status->sizeHint().width()) << "the status is shown whole";
  EXPECT_EQ(select->toolTip().toStdString(), serverName);

  // The deployment title is cut in the middle: its end, where the two differ, stays.
  auto* title = dynamic_cast<elidedLabel*>(find<QLabel>("deploymentTitle"));
  // Null here means either that no such label exists or that it is a plain QLabel, which would not
  // shorten its text.
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->text().contains(QStringLiteral("\u2026")));
  EXPECT_TRUE(title->text().endsWith(QStringLiteral("Alpha"))) << title->text().toStdString();
  EXPECT_EQ(title->toolTip().toStdString(), stem + " Alpha");
  saveShot("long-names-1366");

  click("deploymentSelector");
  ASSERT_NE(ui->activePopup, nullptr);
  auto* row0 = dynamic_cast<elidedLabel*>(ui->activePopup->findChild<QLabel*>("depRowName-0"));
  auto* row1 = dynamic_cast<elidedLabel*>(ui->activePopup->findChild<QLabel*>("depRowName-1"));
  ASSERT_NE(row0, nullptr);
  ASSERT_NE(row1, nullptr);
  // Compares the shortened texts as shown; the full names differ anyway, so comparing those would
  // prove nothing.
  EXPECT_NE(row0->text(), row1->text()) << "labels that differ at the end look different";
  EXPECT_FALSE(row1->toolTip().isEmpty());
  EXPECT_TRUE(ui->activePopup->grab().save(artifactPath("long-names-1366-menu")));
  // Both menus use ui->activePopup, so this one is closed before the organisation menu is opened
  // and measured.
  hidePopup(*ui);

  click("orgSwitcher");
  ASSERT_NE(ui->activePopup, nullptr);
  // The menu keeps to 280 pixels even though both of its rows carry 200-character names.
  EXPECT_LE(ui->activePopup->width(), 280);
  EXPECT_TRUE(ui->activePopup->grab().save(artifactPath("long-names-1366-orgs")));
  hidePopup(*ui);
  stopRelayTasks(*ui);
}

// A config.json that cannot be read: the sign-in screen says so, keeps the file as
// config.json.bad and names the server it signs in to.
TEST_F(LongNamesTest, AnUnreadableConfigIsSaidOnTheSignInScreen) {
  const QString dir = tmp.path() + "/cfg";
  const QByteArray junk = "{\"servers\": [ this is not json";
  {
    // The inner block ends the life of the QFile, which flushes and closes it, so savedServer
    // below reads the whole broken text. Truncate drops whatever configuration was there before.
    QFile f(dir + "/config.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(junk);
  }
  ui->server = savedServer();
  // An unreadable file gives the default endpoint instead of an error or an empty server, so
  // signing in stays possible.
  EXPECT_EQ(ui->server, cliconfig::kDefaultEndpoint);
  ui->role = "client";
  ui->loadInitialState();
  ASSERT_FALSE(ui->signedIn);
  showWindow();
  auto* note = dynamic_cast<elidedLabel*>(find<QLabel>("signInConfigNote"));
  ASSERT_NE(note, nullptr) << "the sign-in screen says nothing of the broken file";
  // fullText is the note before shortening; text() could hold an ellipsis, depending on the width
  // of the screen.
  EXPECT_EQ(note->fullText(),
            "config.json could not be read and was kept as config.json.bad; signing in to "
            "api.quibocast.com");
  EXPECT_FALSE(note->detail().isEmpty()) << "the reader's error is in the tool tip";
  QWidget* row = find("signInServerRow");
  ASSERT_NE(row, nullptr);
  bool named = false;
  // One label in the row with exactly the bare host name is enough; the others may say anything.
  for (QLabel* l : row->findChildren<QLabel*>()) named |= l->text() == "api.quibocast.com";
  EXPECT_TRUE(named) << "the server row names the server";
  QFile bad(dir + "/config.json.bad");
  ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
  // The kept copy must match byte for byte, so that a user can still repair it by hand.
  EXPECT_EQ(bad.readAll(), junk);
  saveShot("signin-config-unreadable");
}

}  // namespace
}  // namespace quibo::gui::testing
