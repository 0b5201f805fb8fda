// The sign-in card where a way in fails: no browser (the address to open by hand), failures
// said on the card, Cancel, and the keyboard going to the pasted-code entry.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>

#include "account_fixture.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/shell/reasons.h"

namespace quibo::gui::testing::account_signin_card_test {
namespace {

// The one-line label of that name in w, or nullptr (also when it is a plain label).
elidedLabel* elidedIn(QWidget* w, const QString& name) {
  return w ? dynamic_cast<elidedLabel*>(w->findChild<QLabel*>(name)) : nullptr;
}

using namespace std::chrono_literals;

struct SignInCardTest : AccountFixture {
  // The one failure line on the card, or "<none>".
  QString note() {
    settle();
    auto* l = elidedIn(win.get(), "signInNote");
    if (!l) return QStringLiteral("<none>");
    EXPECT_FALSE(l->wordWrap());
    EXPECT_FALSE(l->fullText().contains('\n'));
    return l->fullText();
  }

  std::string lastLogWith(const std::string& prefix) {
    std::string out;
    for (const std::string& m : logs.Messages()) {
      if (m.rfind(prefix, 0) == 0) out = m;
    }
    return out;
  }
};

TEST_F(SignInCardTest, NoBrowserShowsTheAddressToOpenAndKeepsWaiting) {
  QUIBO_REQUIRE_TOOL("curl");
  {
    std::lock_guard lock(mu);
    failBrowser = true;
  }
  startSignedOut();
  click("googleButton");
  ASSERT_TRUE(eventually([&] {
    settle();
    return find<QLineEdit>("signInAddress") != nullptr;
  })) << "no address on the card";
  auto* address = find<QLineEdit>("signInAddress");
  const std::string logLine = lastLogWith("could not open the browser: ");
  ASSERT_FALSE(logLine.empty());
  const std::string url = address->text().toStdString();
  EXPECT_EQ(logLine, "could not open the browser: no browser available; to sign in, open this address: " + url);
  EXPECT_TRUE(address->isReadOnly());
  EXPECT_EQ(ui->signInPhase, "waiting");
  EXPECT_EQ(labelText("signInWaitText"), "Waiting for sign-in\u2026");
  EXPECT_NE(find("cancelSignIn"), nullptr);
  EXPECT_EQ(note(), "<none>");
  QApplication::clipboard()->clear();
  click("copyAddress");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), url);
  saveShot("account-signin-no-browser");

  // The user opens the address by hand; the wait was still on.
  testsupport::ToolResult page = testsupport::BrowserGet(url);
  EXPECT_EQ(testsupport::LastAnswer(page.out).status, 200) << page.err.toStdString();
  ASSERT_TRUE(eventually([&] { return ui->signedIn && ui->relayState == "idle"; }));
  ASSERT_TRUE(quiet());
  EXPECT_EQ(ui->deployments.size(), 2u);
}

// Each failure stays on the card, in plain words or as the log line says it, until the next
// attempt.
TEST_F(SignInCardTest, EveryFailureOfAWayInIsSaidOnTheCard) {
  startSignedOut();

  // A wrong pasted code: the paste card says why and keeps the code.
  click("pasteLink");
  find<QLineEdit>("pasteEntry")->setText("PASTE-wrong");
  click("pasteSignIn");
  ASSERT_TRUE(eventually([&] { return note() != "<none>"; }));
  // The reason in plain words first; the log line behind it in the tool tip.
  EXPECT_EQ(note(), "That code is not valid or was already used");
  ASSERT_NE(elidedIn(win.get(), "signInNote"), nullptr);
  EXPECT_EQ(elidedIn(win.get(), "signInNote")->detail().toStdString(),
            lastLogWith("paste sign-in failed: "));
  EXPECT_TRUE(elidedIn(win.get(), "signInNote")->toolTip().startsWith("paste sign-in failed: "));
  EXPECT_EQ(find<QLineEdit>("pasteEntry")->text(), "PASTE-wrong");
  saveShot("account-signin-fail-paste");
  // The next attempt clears it at once.
  apiA.SetReplyDelay(500ms);
  click("pasteSignIn");
  EXPECT_EQ(note(), "<none>");
  ASSERT_TRUE(eventually([&] { return note() != "<none>"; }));
  apiA.SetReplyDelay(0ms);
  ASSERT_TRUE(quiet());

  // Tokens turned down right after the sign-in: back on the card, with the reason.
  apiA.SetHandler([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (r.path == "/me") return FakeHTTPReply::JSON(401, R"({"message":"token expired"})");
    return modelA.Answer(r);
  });
  onPasteSignIn(*ui, modelA.IssuePasteCode("u-1"));
  ASSERT_TRUE(eventually([&] { return ui->signedIn; }));
  ASSERT_TRUE(eventually([&] { return !ui->signedIn && find("signInCard-choose") != nullptr; }));
  ASSERT_TRUE(quiet());
  EXPECT_EQ(note(), "The cloud turned the sign-in down; sign in again");
  EXPECT_EQ(elidedIn(win.get(), "signInNote")->detail(),
            "[auth] active-server token rejected (401) \u2014 re-authentication required");
  saveShot("account-signin-fail-rejected");

  // A server that refuses the connection.
  FakeCloudAPI dead;
  const std::string deadURL = dead.BaseURL();
  dead.Stop();
  cliconfig::Context c;
  c.Servers.push_back({"A", deadURL});
  c.ActiveServer = "A";
  ASSERT_TRUE(cliconfig::SaveContext(c));
  ui->server = deadURL;
  const QString rejected = note();
  click("googleButton");
  // The refusal can be on the card by the time the click returns: only the old line must be gone.
  EXPECT_NE(note(), rejected) << "a new attempt starts without the old line";
  ASSERT_TRUE(eventually([&] { return note() != "<none>"; }));
  ASSERT_TRUE(quiet());
  EXPECT_EQ(ui->signInPhase, "");
  // The reason first, in plain words; the log line behind it.
  EXPECT_EQ(note().toStdString(), "Cannot reach the cloud at " + hostPortOf(deadURL));
  ASSERT_NE(elidedIn(win.get(), "signInNote"), nullptr);
  EXPECT_EQ(elidedIn(win.get(), "signInNote")->detail().toStdString(), lastLogWith("sign-in failed: "));
  EXPECT_TRUE(elidedIn(win.get(), "signInNote")->toolTip().startsWith(
      "sign-in failed: login init: network error: "));
  EXPECT_NE(find("signInCard-choose"), nullptr);
  saveShot("account-signin-fail-refused");
}

TEST_F(SignInCardTest, CancelEndsTheWait) {
  startSignedOut();
  startHeldBrowserSignIn();
  ASSERT_NE(find("signInCard-waiting"), nullptr);
  saveShot("account-signin-waiting-cancel");
  click("cancelSignIn");
  EXPECT_EQ(ui->signInPhase, "");
  EXPECT_NE(find("signInCard-choose"), nullptr);
  // The sign-in's task ends: its listener and the five-minute wait are gone.
  ASSERT_TRUE(eventually([&] { return tasksIdle(); }, 10000));
  settle();
  EXPECT_EQ(note(), "<none>") << "the user's own cancel is no failure";
  EXPECT_NE(find("signInCard-choose"), nullptr);
  EXPECT_FALSE(ui->signedIn);
}

TEST_F(SignInCardTest, ThePasteEntryTakesTheKeyboard) {
  startSignedOut();
  win->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
  click("pasteLink");
  auto* entry = find<QLineEdit>("pasteEntry");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(eventually([&] {
    settle();
    return QApplication::focusWidget() == find<QLineEdit>("pasteEntry");
  }, 5000));
  QTest::keyClicks(QApplication::focusWidget(), "ABC-123");
  EXPECT_EQ(find<QLineEdit>("pasteEntry")->text(), "ABC-123");
}

}  // namespace
}  // namespace quibo::gui::testing::account_signin_card_test
