// The account block, the profile and organisation loads and the organisation switch.
#include <atomic>

#include "account_fixture.h"
#include "quibo-gui/kit/palette.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

// Needs no window or fixture: these helpers only turn one string into another.
TEST(AccountTexts, InitialsNamesShortIdsAndTitles) {
  struct Case {
    std::string in, initials, fromEmail;
  };
  // Initials are the first character of the first two words in upper case, so a third word adds
  // nothing; a blank name gives "?". nameFromEmail takes what stands before the "@", trims it and
  // raises its first letter, or gives "Account" if nothing is left: "@example.com" has the initial
  // "@" but no name. The last two rows have characters of more than one byte, which must come
  // through whole.
  const Case cases[] = {
      {"alpha beta gamma", "AB", "Alpha beta gamma"},
      {"  dana  ", "D", "Dana"},
      {"", "?", "Account"},
      {" \t\n", "?", "Account"},
      {"ops.team@example.com", "O", "Ops.team"},
      {"@example.com", "@", "Account"},
      {"émile zola", "ÉZ", "Émile zola"},
      {"𝔸lpha b", "𝔸B", "𝔸lpha b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initialsOfName(c.in), c.initials) << c.in;
    EXPECT_EQ(nameFromEmail(c.in), c.fromEmail) << c.in;
  }
  EXPECT_EQ(shortDep("dep_5512"), "dep_5512");
  EXPECT_EQ(shortDep("abcdefghijk"), "abcdefghijk");
  // Eleven characters are shown whole; from twelve on, the first 8 and an ellipsis are. The limit
  // counts bytes: in the next case the accented letter takes bytes 8 and 9, so the cut moves back
  // to 7.
  EXPECT_EQ(shortDep("abcdefghijkl"), "abcdefgh\u2026");
  // A character is never cut in two.
  EXPECT_EQ(shortDep("abcdefg\u00e9hijkl"), "abcdefg\u2026");
  // Raises the first letter of each word, accented ones too, and leaves the spacing alone: the
  // double space in the third case stays.
  EXPECT_EQ(titleWords("free trial"), "Free Trial");
  EXPECT_EQ(titleWords("provisioned"), "Provisioned");
  EXPECT_EQ(titleWords("élan  vital"), "Élan  Vital");
  EXPECT_EQ(titleWords(""), "");
}

struct AccountBlockTest : AccountFixture {
  // Builds an organisation for putting straight into ui->orgs, which lets a test choose the list
  // without a load from the cloud.
  serverapi::Org org(const char* id, const char* name) {
    serverapi::Org o;
    o.ID = id;
    o.Name = name;
    o.Tier = "pro";
    return o;
  }
};

TEST_F(AccountBlockTest, ZeroOneTwoOrganisations) {
  storeTokens("A", modelA);  // names org-a
  signedIn();
  ui->userEmail = "ops.team@example.com";
  showWindow();
  struct Case {
    const char* shot;
    std::vector<serverapi::Org> orgs;
    QString switcher;  // empty: none shown
  };
  // Fewer than two organisations leave nothing to switch to, so no switcher is built. With two, it
  // names the one in the stored token (org-a); in the last case neither listed id is that one, so
  // it shows a prompt instead of a wrong name.
  const Case cases[] = {
      {"account-block-0-orgs", {}, {}},
      {"account-block-1-org", {org("org-a", "Alpha Field Ops")}, {}},
      {"account-block-2-orgs", {org("org-a", "Alpha Field Ops"), org("org-b", "Bravo Survey")}, "Alpha Field Ops"},
      {"account-block-2-other-orgs", {org("org-x", "X"), org("org-y", "Y")}, "Switch org"},
  };
  for (const Case& c : cases) {
    ui->orgs = c.orgs;
    // The block does not follow ui->orgs by itself; it has to be refreshed after each change of
    // the fields it shows.
    refreshAccountBlock(*ui);
    // With userName still empty the name comes from the e-mail address; once userName is set,
    // below, it wins and gives the initials too.
    EXPECT_EQ(labelText("accountName"), "Ops.team") << c.shot;
    if (c.switcher.isEmpty()) {
      EXPECT_EQ(find("orgSwitcher"), nullptr) << c.shot;
    } else {
      EXPECT_EQ(labelText("orgSwitcherLabel"), c.switcher) << c.shot;
    }
    EXPECT_TRUE(find("topBar")->grab().save(artifactPath(QString::fromLatin1(c.shot))));
  }
  ui->userName = "Dana Okafor";
  refreshAccountBlock(*ui);
  EXPECT_EQ(labelText("accountName"), "Dana Okafor");
  EXPECT_EQ(labelText("avatarInner"), "DO");
}

// The account block stands inside the top bar with room above the name and below "Sign out":
// neither touches the window's top edge nor the bar's bottom rule.
TEST_F(AccountBlockTest, TheBlockStandsClearOfTheTopBarsEdges) {
  storeTokens("A", modelA);
  signedIn();
  ui->userName = "Dana Okafor";
  showWindow();
  // The switcher takes room in the block, so the margins are checked both with it and without it.
  for (const bool twoOrgs : {false, true}) {
    SCOPED_TRACE(twoOrgs ? "two organisations" : "one");
    ui->orgs = twoOrgs ? std::vector<serverapi::Org>{org("org-a", "Alpha Field Ops"), org("org-b", "Bravo Survey")}
                       : std::vector<serverapi::Org>{};
    refreshAccountBlock(*ui);
    settle();
    QWidget* bar = find("topBar");
    QWidget* name = find("accountName");
    QWidget* out = find("signOut");
    ASSERT_TRUE(bar && name && out);
    const QRect nameBox(name->mapTo(bar, QPoint(0, 0)), name->size());
    const QRect outBox(out->mapTo(bar, QPoint(0, 0)), out->size());
    EXPECT_GE(nameBox.top(), 4) << "the name touches the window's top edge";
    // QRect::bottom() is the last row inside the box, and the bar's own last row is height - 1. In
    // a bar 72 high that is row 71, so Sign out may reach row 67 at the lowest.
    EXPECT_LE(outBox.bottom(), bar->height() - 1 - 4) << "Sign out sits on the bar's bottom rule";
    // The rule itself is right below the bar, in the line colour.
    const QImage shot = win->grab().toImage();
    // y = height is the first row below the bar, where the rule is drawn; x is taken under the
    // middle of Sign out.
    const QPoint below = bar->mapTo(win.get(), QPoint(outBox.center().x(), bar->height()));
    EXPECT_EQ(shot.pixelColor(below).rgb(), colLine.q().rgb());
    EXPECT_TRUE(bar->grab().save(artifactPath(QStringLiteral("account-block-room-%1").arg(twoOrgs ? 2 : 0))));
  }
}

TEST_F(AccountBlockTest, TextsFromTheCloudAreShownLiterally) {
  signedIn();
  ui->userName = "<b>Dana</b>\nline two \u00fc";
  ui->orgs = {org("o1", "<i>Ops</i> & co"), org("o2", "B")};
  showWindow();
  auto* name = find<QLabel>("accountName");
  ASSERT_NE(name, nullptr);
  // Markup stays text; the line feed shows as a space, so the top bar keeps one line.
  EXPECT_EQ(name->text(), "<b>Dana</b> line two \u00fc");
  // A QLabel left on its default format guesses from the text and would render this name in bold,
  // so plain text has to be set explicitly.
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  openOrgMenu(*ui);
  settle();
  ASSERT_NE(ui->activePopup, nullptr);
  bool found = false;
  for (QLabel* l : ui->activePopup->findChildren<QLabel*>()) {
    // The menu holds other labels too, so only the one with the literal markup decides; if the
    // tags had been taken out of the text, none would match and found stays false.
    if (l->text() == "<i>Ops</i> & co") found = l->textFormat() == Qt::PlainText;
  }
  EXPECT_TRUE(found);
  hidePopup(*ui);
}

TEST_F(AccountBlockTest, SwitchOrganisationReMintsAndReloads) {
  startSignedIn();
  // Both loads must be in before the context is read, because the tenant and the deployment
  // checked below are saved by them.
  ASSERT_TRUE(eventually([&] { return ui->orgs.size() == 2 && ui->deployments.size() == 2; }));
  ASSERT_TRUE(eventually([&] { return labelText("orgSwitcherLabel") == "Alpha Field Ops"; }));
  cliconfig::Context before = *cliconfig::LoadContext();
  EXPECT_EQ(before.TenantID, "ten-a");
  EXPECT_EQ(before.Deployment, "dep_north_tower_01");

  click("orgSwitcher");
  ASSERT_NE(ui->activePopup, nullptr);
  EXPECT_EQ(ui->activePopup->objectName(), "orgMenu");
  EXPECT_TRUE(ui->activePopup->isVisible());
  EXPECT_TRUE(ui->activePopup->windowFlags() & Qt::Popup);
  EXPECT_TRUE(ui->activePopup->grab().save(artifactPath("account-org-menu")));

  // The active one changes nothing.
  const std::size_t requests = apiA.RequestCount();
  QWidget* active = ui->activePopup->findChild<QWidget*>("orgRow-org-a");
  ASSERT_NE(active, nullptr);
  QTest::mouseClick(active, Qt::LeftButton, {}, active->rect().center());
  settle();
  // Choosing the organisation that is already active must send nothing: a needless switch would
  // renew the tokens and empty the list.
  EXPECT_EQ(apiA.RequestCount(), requests);
  EXPECT_EQ(activeServerName(), "A");

  // Profile answers after the switch come late, so the emptied context can be seen before the
  // reload resolves the tenant again.
  std::atomic<bool> switched{false};
  // The flag is raised before the model answers the switch, so each later /me waits 3 s while the
  // earlier ones and all other calls are answered at once.
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (r.path == "/orgs/org-b/switch") switched = true;
    std::optional<FakeHTTPReply> reply = modelA.Answer(r);
    if (reply && switched && r.path == "/me") reply->delay = 3000ms;
    return reply;
  });
  openOrgMenu(*ui);
  QWidget* other = ui->activePopup->findChild<QWidget*>("orgRow-org-b");
  ASSERT_NE(other, nullptr);
  QTest::mouseClick(other, Qt::LeftButton, {}, other->rect().center());
  settle();
  // The menu may be deleted or only hidden after the click; either counts as closed, and the null
  // test has to come first.
  EXPECT_TRUE(ui->activePopup.isNull() || !ui->activePopup->isVisible());
  // This log line marks the end of the switch; the checks in the block below must run within the 3
  // s that the profile is held back.
  ASSERT_TRUE(eventually([&] { return logged("[cfg] switched org \u2192 org-b"); }));
  {
    const cliconfig::Context emptied = *cliconfig::LoadContext();
    EXPECT_EQ(emptied.OrgID, "");
    // A tenant left over here would let the reload ask for ten-a's deployments with org-b's
    // tokens. Emptied, it forces the reload through the profile, which gives ten-b.
    EXPECT_EQ(emptied.TenantID, "");
    EXPECT_EQ(emptied.TeamID, "");
    EXPECT_EQ(emptied.Deployment, "");
    EXPECT_TRUE(ui->deployments.empty());
    EXPECT_EQ(ui->selectedDep, -1);
  }
  ASSERT_TRUE(eventually([&] { return ui->deployments.size() == 1; }));
  EXPECT_EQ(ui->deployments[0].Name, "Ridge Survey");
  // The switch alone changes only the cloud's record; the stored access token names org-b only
  // after it has been minted again.
  EXPECT_EQ(FakeCloudModel::OrgOf(accessOf("A")), "org-b");
  ASSERT_TRUE(eventually([&] { return labelText("orgSwitcherLabel") == "Bravo Survey"; }));
  // The saved tenant was emptied, so the next load asked the profile and saved org-b's.
  ASSERT_TRUE(eventually([&] { return cliconfig::LoadContext()->Deployment == "dep_bravo_ridge_77"; }));
  cliconfig::Context after = *cliconfig::LoadContext();
  EXPECT_EQ(after.OrgID, "org-b");
  EXPECT_EQ(after.TenantID, "ten-b");
  EXPECT_EQ(after.TeamID, "team-b");
  EXPECT_EQ(apiB.RequestCount(), 0u);
}

TEST_F(AccountBlockTest, SwitchRefusedWhileTheRelayIsLive) {
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->orgs.size() == 2; }));
  ASSERT_TRUE(quiet());
  // The state is set by hand, so no relay has to run; "connecting" already counts as live.
  ui->relayState = "connecting";
  const std::size_t requests = apiA.RequestCount();
  onSwitchOrg(*ui, "org-b");
  // Checked before settle: the refusal comes from within the call itself, not from a task that
  // ends later.
  EXPECT_TRUE(logged("can't switch org while the relay is live \u2014 stop the relay first"));
  settle();
  EXPECT_EQ(apiA.RequestCount(), requests);
}

// An organisation switch that finishes after a switch to server B must file its new tokens as
// A's: filed under the active name they would be sent to B.
TEST_F(AccountBlockTest, OrgSwitchTokensStayWithTheServerItStartedOn) {
  // B gets its own pair first, so that a token filed under the wrong name would show as a change
  // to it.
  const FakeCloudModel::Pair b = storeTokens("B", modelB);
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->orgs.size() == 2; }));
  ASSERT_TRUE(quiet());
  // The delay opens the gap this test needs: the switch request has reached A but its answer is
  // still on the way when the user moves to B.
  apiA.SetReplyDelay(600ms);
  onSwitchOrg(*ui, "org-b");
  ASSERT_TRUE(eventually([&] { return countPath(apiA, "/orgs/org-b/switch") == 1; }));
  onSwitchServer(*ui, "B");
  ASSERT_EQ(activeServerName(), "B");
  // The re-mint is asked of A after B has become active, which is the moment when its tokens could
  // be filed under the wrong server.
  ASSERT_TRUE(eventually([&] { return countPath(apiA, "/cli/token/refresh") == 1 && tasksIdle(); }));
  settle();
  EXPECT_EQ(FakeCloudModel::OrgOf(accessOf("A")), "org-b");
  EXPECT_EQ(accessOf("B"), b.access);
  EXPECT_FALSE(sawToken(apiB, accessOf("A")));
  // The tokens are kept, but the rest of the switch is dropped: its success line would speak of an
  // account that is no longer on the screen.
  EXPECT_FALSE(logged("[cfg] switched org \u2192 org-b"));
}

// Readings must not go on to the old organisation or server: both switches stop mesh-only
// forwarding (its next start mints a session for the new account).
TEST_F(AccountBlockTest, OrgAndServerSwitchesStopMeshOnlyForwarding) {
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->orgs.size() == 2; }));
  ASSERT_TRUE(quiet());
  int stops = 0;
  // Stands in for the real stop and only counts: one call for the organisation switch, a second
  // for the server switch.
  ui->hooks.stopMeshForward = [&](Ui&) { ++stops; };
  onSwitchOrg(*ui, "org-b");
  ASSERT_TRUE(eventually([&] { return logged("[cfg] switched org \u2192 org-b"); }));
  EXPECT_EQ(stops, 1);
  onSwitchServer(*ui, "B");
  ASSERT_EQ(activeServerName(), "B");
  EXPECT_EQ(stops, 2);
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
}

// Loads still under way for A when the switch to B happens must not fill B's screen.
TEST_F(AccountBlockTest, SlowLoadsOfTheOldAccountAreDropped) {
  storeTokens("A", modelA);
  ui->role = "client";
  ui->loadInitialState();
  showWindow();
  // Slowed only after the window is up, so that the start-up loads are the calls caught halfway by
  // the switch.
  apiA.SetReplyDelay(800ms);
  startSignedInTasks(*ui, "");
  // Waits until three requests have reached A; switching earlier could cancel loads that were
  // never sent and prove nothing.
  ASSERT_TRUE(eventually([&] { return apiA.RequestCount() >= 3; }));
  // Somebody else on B.
  modelB.AddUser({"u-2", "bo@example.com", "Bo Berg", {{"org-b", "ten-b", "team-b", "owner"}}});
  onSwitchServer(*ui, "B");
  onPasteSignIn(*ui, modelB.IssuePasteCode("u-2"));
  ASSERT_TRUE(eventually([&] { return ui->signedIn && ui->userName == "Bo Berg"; }));
  // Waiting for idle gives A's late answers time to arrive, so one wrongly applied would be seen
  // by the checks that follow.
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
  settle();
  EXPECT_EQ(ui->userName, "Bo Berg");
  // Bo's organisation has one deployment and A's has two, so the count alone tells whose list is
  // shown.
  ASSERT_EQ(ui->deployments.size(), 1u);
  EXPECT_EQ(ui->deployments[0].Name, "Ridge Survey");
  EXPECT_EQ(labelText("accountName"), "Bo Berg");
  // A's answers did arrive, late.
  EXPECT_GE(countPath(apiA, "/tenants/ten-a/deployments"), 1);
}

TEST_F(AccountBlockTest, FailedLoadsLogAndChangeNothing) {
  struct Case {
    const char* name;
    FakeHTTPReply reply;
    std::string prefix;
  };
  // Each row breaks the load at a different point: text that does not parse, an HTTP error whose
  // path and body go into the message, valid JSON of the wrong shape, and no answer at all.
  const Case cases[] = {
      {"bad json", FakeHTTPReply::JSON(200, "{\"orgs\": [nope"), "list orgs: decode response: "},
      {"server error", FakeHTTPReply::Text(500, "boom"), "list orgs: /api/orgs: HTTP 500: boom"},
      {"not an object", FakeHTTPReply::JSON(200, "[1,2]"), "list orgs: decode response: "},
      // Past the load's 10 s deadline.
      {"hang", FakeHTTPReply::Hang(), "list orgs: network error: context deadline exceeded"},
  };
  storeTokens("A", modelA);
  signedIn();
  showWindow();
  // The list is filled by hand so that a failed load which cleared or replaced it would be
  // noticed.
  ui->orgs = {org("org-a", "Alpha Field Ops"), org("org-b", "Bravo Survey")};
  const std::string tokens = accessOf("A");
  const cliconfig::Context config = *cliconfig::LoadContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows expect the same prefix, so a line left from an earlier case would end the wait too
    // soon.
    logs.Clear();
    apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
      // Only the organisation list fails; everything else is answered as usual, so a change in
      // tokens or context could come only from this failure.
      if (r.path == "/api/orgs") return c.reply;
      return modelA.Answer(r);
    });
    fetchOrgs(*ui);
    // The hanging case logs nothing before its 10 s deadline, hence the wait of up to 60 s.
    ASSERT_TRUE(eventually([&] { return loggedPrefix(c.prefix); }, 60000))
        << (logs.Messages().empty() ? "" : logs.Messages().back());
    ASSERT_TRUE(eventually([&] { return tasksIdle(); }));
    settle();
    EXPECT_EQ(ui->orgs.size(), 2u);
    EXPECT_EQ(accessOf("A"), tokens);
    EXPECT_EQ(*cliconfig::LoadContext(), config);
  }
}

}  // namespace
}  // namespace quibo::gui::testing

namespace quibo::gui::testing {
namespace {

TEST_F(AccountBlockTest, RefusedSwitchOfAnOddIdChangesNothing) {
  startSignedIn();
  ASSERT_TRUE(eventually([&] { return ui->orgs.size() == 2 && ui->deployments.size() == 2; }));
  ASSERT_TRUE(quiet());
  const std::string tokens = accessOf("A");
  const cliconfig::Context config = *cliconfig::LoadContext();
  // An unknown id, one with path steps in it and one with a line feed and markup. The second
  // starts with org-b, which this user really can switch to, so an id taken apart at its slashes
  // could switch by mistake.
  for (const char* id : {"org-z", "org-b/../org-z", "org-\n<b>"}) {
    // Without this the log line of the previous id would satisfy the wait below at once.
    logs.Clear();
    onSwitchOrg(*ui, id);
    ASSERT_TRUE(eventually([&] { return loggedPrefix("switch org: "); })) << id;
    // Whatever the refusal might have set going has ended before the tokens, the context and the
    // list are compared.
    ASSERT_TRUE(quiet());
    EXPECT_EQ(accessOf("A"), tokens) << id;
    EXPECT_EQ(*cliconfig::LoadContext(), config) << id;
    EXPECT_FALSE(logged(std::string("[cfg] switched org \u2192 ") + id));
    EXPECT_EQ(ui->deployments.size(), 2u);
  }
}

}  // namespace
}  // namespace quibo::gui::testing
