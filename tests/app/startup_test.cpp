/*
 * Checks the steps that settle a window's state around its start: the scale factor, the texts made
 * from the build stamp, the signed-in state read from stored tokens, the sample states behind
 * preview words, the tasks begun once signed in, and the height and width measurements of the
 * panels. Most tests walk a table of cases and print the case's input or label on failure, so a
 * new rule usually means a new row. Tests that need an application object, a temporary directory
 * or panel hooks take them from ShellFixture; the others call the functions directly with plain
 * values.
 */
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "quibo-gui/kit/fitscale.h"
#include "quibo-gui/shell/buildinfo.h"
#include "quibo-gui/shell/startup.h"
#include "shell_fixture.h"

namespace {

using namespace quibo::gui;
using quibo::gui::testing::ScopedEnv;
using quibo::gui::testing::ShellFixture;

// A screen smaller than the shell (1398 x 812) is served by the scrolling columns: the scale is
// never below 1, which Qt draws broken (ScaledShell shows it drawn).
TEST(FitScale, NeverBelowOne) {
  struct Case {
    int width, height;
  };
  // The rows cover the exact shell size, one pixel less in width, and zero or negative sizes. The
  // answer is "1" even for 3840 x 2160, so a large screen does not enlarge the shell either.
  const Case cases[] = {
      {1920, 1080}, {1398, 812}, {1397, 812}, {1366, 768}, {1280, 720}, {800, 600},
      {640, 480},   {320, 200},  {0, 1080},   {1920, -1},  {3840, 2160},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(computeFitScale(c.width, c.height), "1") << c.width << "x" << c.height;
  }
}

TEST(FitScale, PresetScaleIsLeftAlone) {
  {
    // The inner block ends this setting before the empty one below is made, so the two never
    // overlap.
    ScopedEnv preset("QT_SCALE_FACTOR", "1.25");
    applyFitScale();
    EXPECT_EQ(qgetenv("QT_SCALE_FACTOR"), QByteArray("1.25"));
  }
  // An empty value counts as not set: applyFitScale fills it in, where it left 1.25 alone.
  ScopedEnv empty("QT_SCALE_FACTOR", "");
  applyFitScale();
  // No screen size is known off Windows, so the fit is the identity.
  EXPECT_EQ(qgetenv("QT_SCALE_FACTOR"), QByteArray::fromStdString(fitScale()));
  // The comparison above would also hold if both sides were empty; this rules that out.
  EXPECT_FALSE(qgetenv("QT_SCALE_FACTOR").isEmpty());
}

TEST(BuildStamp, SplitsAtTheFirstPlus) {
  struct Case {
    const char* stamp;
    const char* version;
    const char* build;
    const char* tag;
  };
  // Only the first plus separates, so "2.0+rc1+7" gives version "2.0" and build "rc1+7". A stamp
  // without a plus gets the build "dev", and a "dev" build reduces the whole tag to "dev",
  // dropping even a version such as 1.2.3.
  const Case cases[] = {
      {"0.1.43+52", "0.1.43", "52", "v0.1.43 (build 52)"},
      {"1.2.3", "1.2.3", "dev", "dev"},
      {"0.0.0-dev+dev", "0.0.0-dev", "dev", "dev"},
      {"2.0+rc1+7", "2.0", "rc1+7", "v2.0 (build rc1+7)"},
      {"+9", "", "9", "v (build 9)"},
      {"", "", "dev", "dev"},
  };
  for (const Case& c : cases) {
    const auto [version, build] = buildinfo::split(c.stamp);
    EXPECT_EQ(version, c.version) << c.stamp;
    EXPECT_EQ(build, c.build) << c.stamp;
    EXPECT_EQ(buildTag(c.stamp), c.tag) << c.stamp;
  }
}

TEST(BuildStamp, ReleasedStampAndItsTexts) {
  // The expected texts are written out rather than derived from the stamp, so a new stamp means
  // changing them here too.
  EXPECT_EQ(buildinfo::Stamp, "0.1.43+52");
  EXPECT_EQ(buildinfo::Version(), "0.1.43");
  EXPECT_EQ(buildinfo::Build(), "52");
  EXPECT_EQ(buildinfo::FooterText(), "Quibo Relay 0.1.43 \u00b7 build 52");
  EXPECT_EQ(buildTag(), "v0.1.43 (build 52)");
}

struct InitialState : ShellFixture {
  // The test below removes this same path between its cases, so both places must name it alike.
  void writeCreds(const QByteArray& json) { writeFile(tmp.path() + "/cfg/credentials.json", json); }
};

TEST_F(InitialState, StoredTokensDecideTheSignedInState) {
  struct Case {
    const char* what;
    QByteArray creds;  // empty: no file
    bool signedIn;
    const char* email;
  };
  // Only the "Default" server's entry counts, and a missing expiry means the token has not
  // expired. The expired row carries no refresh token, since a good one would keep the user signed
  // in. A signed-out result has an empty email even where the file holds one.
  const Case cases[] = {
      {"no expiry",
       R"({"servers":{"Default":{"access_token":"a1","refresh_token":"r1","user_id":"u",
           "user_email":"ops@example.com"}}})",
       true, "ops@example.com"},
      {"later expiry",
       R"({"servers":{"Default":{"access_token":"a1","access_expires_at":"2999-01-01T00:00:00Z",
           "user_email":"ops@example.com"}}})",
       true, "ops@example.com"},
      {"expired",
       R"({"servers":{"Default":{"access_token":"a1","access_expires_at":"2001-01-01T00:00:00Z",
           "user_email":"ops@example.com"}}})",
       false, ""},
      {"empty access token",
       R"({"servers":{"Default":{"access_token":"","user_email":"ops@example.com"}}})", false, ""},
      {"other server only",
       R"({"servers":{"Staging":{"access_token":"a1","user_email":"ops@example.com"}}})", false,
       ""},
      {"no file", "", false, ""},
  };
  for (const Case& c : cases) {
    // The "no file" row writes nothing, so without this it would read the file left by the row
    // before it.
    QFile::remove(tmp.path() + "/cfg/credentials.json");
    if (!c.creds.isEmpty()) writeCreds(c.creds);
    Ui fresh(app, nullptr);
    fresh.loadInitialState();
    EXPECT_EQ(fresh.signedIn, c.signedIn) << c.what;
    EXPECT_EQ(fresh.userEmail, c.email) << c.what;
    EXPECT_EQ(fresh.relayState, c.signedIn ? "idle" : "signedout") << c.what;
  }
}

TEST(SignedInState, ExpiryAgainstNow) {
  quibo::cliconfig::Tokens t;
  t.AccessToken = "tok";
  t.UserEmail = "a@b.c";
  const quibo::Time now = quibo::Time::FromUnix(1'700'000'000);
  // Expiry is strict: a token that expires exactly now is already out, and the smallest step later
  // still counts.
  t.AccessExpiresAt = quibo::Time::FromUnix(1'700'000'000);
  EXPECT_FALSE(signedInStateFrom(t, now).signedIn) << "expiring this instant";
  t.AccessExpiresAt = quibo::Time::FromUnix(1'700'000'000, 1);
  EXPECT_TRUE(signedInStateFrom(t, now).signedIn);
  // Tokens that could not be read give a signed-out state instead of a failure.
  EXPECT_FALSE(signedInStateFrom(quibo::Error::New("keychain: broken"), now).signedIn);
}

// An access token past its expiry still counts while its refresh token can renew it.
TEST(SignedInState, ExpiredAccessWithAGoodRefreshToken) {
  // The access token ended 10,000 seconds before now, so the refresh token alone decides each row.
  // The zero time stands for no expiry, and a later expiry does not help when the refresh token
  // itself is empty.
  const quibo::Time now = quibo::Time::FromUnix(1'700'000'000);
  const quibo::Time past = quibo::Time::FromUnix(1'699'990'000);
  const quibo::Time later = quibo::Time::FromUnix(1'700'090'000);
  const quibo::Time unset = quibo::cliconfig::Tokens::ZeroTime();
  struct Case {
    const char* what;
    const char* refresh;
    quibo::Time refreshExpires;
    bool signedIn;
  };
  const std::vector<Case> cases = {
      {"refresh token without expiry", "r1", unset, true},
      {"refresh token expiring later", "r1", later, true},
      {"refresh token expired too", "r1", past, false},
      {"refresh token expiring this instant", "r1", now, false},
      {"no refresh token", "", later, false},
  };
  for (const Case& c : cases) {
    quibo::cliconfig::Tokens t;
    t.AccessToken = "tok";
    t.UserEmail = "a@b.c";
    t.AccessExpiresAt = past;
    t.RefreshToken = c.refresh;
    t.RefreshExpiresAt = c.refreshExpires;
    const SignedInState s = signedInStateFrom(t, now);
    EXPECT_EQ(s.signedIn, c.signedIn) << c.what;
    EXPECT_EQ(s.userEmail, c.signedIn ? "a@b.c" : "") << c.what;
  }
}

TEST_F(ShellFixture, PreviewWordsFillSampleStates) {
  struct Case {
    const char* word;
    const char* storedRole;
    const char* role;
    bool signedIn;
    const char* relayState;
    const char* tab;
    std::size_t deployments;
  };
  // A stored role wins over the sample's own, except that "setup" clears it. Without one, "sim"
  // falls back to "proxy" and the other samples to "client". The part after the slash changes only
  // the tab: "idle/sim" keeps the two deployments of "idle", while plain "sim" has one.
  const Case cases[] = {
      {"", "proxy", "proxy", false, "signedout", "relay", 0},
      {"setup", "proxy", "", false, "signedout", "relay", 0},
      {"signedout", "", "client", false, "signedout", "relay", 0},
      {"signedout", "proxy", "proxy", false, "signedout", "relay", 0},
      {"sim", "", "proxy", true, "idle", "sim", 1},
      {"sim", "client", "client", true, "idle", "sim", 1},
      {"relaying", "", "client", true, "relaying", "relay", 2},
      {"connecting", "proxy", "proxy", true, "connecting", "relay", 2},
      {"unreachable", "", "client", true, "unreachable", "relay", 2},
      // A word with a tab: the word's sample on that tab; an unknown tab keeps the first.
      {"relaying/mesh", "", "client", true, "relaying", "mesh", 2},
      {"idle/sim", "proxy", "proxy", true, "idle", "sim", 2},
      {"setup/mesh", "proxy", "", false, "signedout", "mesh", 0},
      {"relaying/elsewhere", "", "client", true, "relaying", "relay", 2},
  };
  for (const Case& c : cases) {
    Ui u(app, nullptr);
    u.role = c.storedRole;
    // The row with the empty word expects this value back, which shows that applyPreview leaves
    // the state alone there.
    u.relayState = "signedout";
    applyPreview(u, c.word);
    EXPECT_EQ(u.role, c.role) << c.word;
    EXPECT_EQ(u.signedIn, c.signedIn) << c.word;
    EXPECT_EQ(u.relayState, c.relayState) << c.word;
    EXPECT_EQ(u.tabKey, c.tab) << c.word;
    // This stops the test on a wrong size, because the checks below index into the list.
    ASSERT_EQ(u.deployments.size(), c.deployments) << c.word;
    if (c.deployments > 0) {
      EXPECT_EQ(u.selectedDep, 0) << c.word;
      EXPECT_EQ(u.deployments[0].ID, "dep_47Yc");
      EXPECT_EQ(u.deployments[0].Name, "North Tower Watch");
      EXPECT_EQ(u.deployments[0].Status, "provisioned");
      EXPECT_EQ(u.connState, connConnected) << c.word;
      EXPECT_FALSE(u.userEmail.empty()) << c.word;
    }
    if (c.deployments == 2) {
      EXPECT_EQ(u.deployments[1].ID, "dep_5512");
      EXPECT_EQ(u.deployments[1].Name, "Dock B Overlook");
      EXPECT_FALSE(u.relayAddr.empty());
    }
    const std::string word = c.word;
    // "relaying/mesh" is cut to "relaying"; without a slash find returns npos and substr keeps the
    // whole word.
    const bool relaying = word.substr(0, word.find('/')) == "relaying";
    EXPECT_EQ(u.cloudUp && u.peerUp && u.relayRTT == 38, relaying) << c.word;
    if (relaying) {
      const auto age = std::chrono::system_clock::now() - u.relayStart;
      // The sample's start lies 252 seconds before the call, so the age can only be larger; the
      // extra minute allows for a slow run.
      EXPECT_GE(age, std::chrono::seconds(252));
      EXPECT_LT(age, std::chrono::seconds(252 + 60));
    }
  }
}

TEST_F(ShellFixture, SignedInTasksRunInOrderOnlyWithoutPreview) {
  struct Case {
    bool signedIn;
    const char* preview;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all{"probe", "profile", "deployments", "orgs"};
  const Case cases[] = {
      {true, "", all},
      {true, "relaying", {}},
      {false, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ran;
    ui->signedIn = c.signedIn;
    // Each hook refers to this pass's own vector, so all four are set anew every time. The result
    // is compared right after the call, which requires the hooks to run before startSignedInTasks
    // returns.
    ui->hooks.probeActiveServer = [&ran](Ui&) { ran.push_back("probe"); };
    ui->hooks.fetchProfile = [&ran](Ui&) { ran.push_back("profile"); };
    ui->hooks.fetchDeployments = [&ran](Ui&) { ran.push_back("deployments"); };
    ui->hooks.fetchOrgs = [&ran](Ui&) { ran.push_back("orgs"); };
    startSignedInTasks(*ui, c.preview);
    EXPECT_EQ(ran, c.want) << c.signedIn << " " << c.preview;
  }
}

TEST_F(ShellFixture, LayoutDumpListsEveryRow) {
  signedIn();
  ui->hooks.serverBar = [](Ui&) {
    auto* w = new QWidget;
    w->setMinimumSize(300, 40);
    return w;
  };
  const std::vector<std::string> lines = layoutDump(*ui, "0.851");
  ASSERT_EQ(lines.size(), 9u);
  const QRegularExpression head(
      QStringLiteral("^DEBUG-LAYOUT fitHeight=(\\d+\\.\\d) windowLogicalH=(\\d+\\.\\d) scale=0\\.851$"));
  const QRegularExpressionMatch m = head.match(QString::fromStdString(lines[0]));
  ASSERT_TRUE(m.hasMatch()) << lines[0];
  // The window height is printed with one decimal, so rounding may move it by up to 0.05. The next
  // check wants the printed fitHeight to be exact, so that side adds no error.
  EXPECT_NEAR(m.captured(2).toDouble(), m.captured(1).toDouble() * 1.1, 0.051);
  EXPECT_DOUBLE_EQ(m.captured(1).toDouble(), ui->fitHeight());
  const char* rows[] = {"tabBar",      "roleStrip",   "deploymentSelect", "statusPanel",
                        "pathStrip",   "relayConfig", "serverBar",        "accountBlock"};
  for (int i = 0; i < 8; ++i) {
    char want[96];
    // Names are padded to 16 columns, which "deploymentSelect" fills exactly. Finding the text at
    // position 0 makes this a prefix test, leaving the measured width free.
    std::snprintf(want, sizeof want, "DEBUG-LAYOUT row %-16s minW=", rows[i]);
    EXPECT_EQ(lines[i + 1].rfind(want, 0), 0u) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(" (panel=462, inner=426)"), std::string::npos) << lines[i + 1];
  }
  EXPECT_NE(lines[7].find("minW=300.0 "), std::string::npos) << lines[7];
  EXPECT_NE(lines[3].find("minW=0.0 "), std::string::npos) << "unbuilt panels measure empty";
}

TEST_F(ShellFixture, FitHeightCountsEveryPanelOnce) {
  signedIn();
  const float empty = ui->fitHeight();
  int built = 0;
  // The height is captured by value because the returned hook outlives this call, while the
  // counter is shared by all three hooks.
  auto tall = [&built](int h) {
    return [&built, h](Ui&) {
      ++built;
      auto* w = new QWidget;
      w->setMinimumHeight(h);
      return w;
    };
  };
  ui->hooks.statusPanel = tall(100);
  ui->hooks.serverBar = tall(30);
  ui->hooks.accountBlock = tall(20);
  // The baseline was taken before the hooks were set, so the difference is just their 150. Another
  // fitHeight call before the count is checked would build the panels again and raise it past 3.
  EXPECT_FLOAT_EQ(ui->fitHeight(), empty + 100 + 30 + 20);
  EXPECT_EQ(built, 3);
  EXPECT_FALSE(ui->statusHost) << "measuring builds no host";
}

}  // namespace
