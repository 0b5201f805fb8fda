// A browser sign-in that fails says why on the card as the paste card does: the reason first, in
// plain words, the log line behind it in the console and the tool tip.
#include "account_fixture.h"
#include "cliauth/cliauth.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/shell/reasons.h"

namespace quibo::gui::testing::account_signin_reasons_test {
namespace {

// Breaks one step of the browser sign-in per table row and checks that the card, its tool tip and
// the log tell the same failure. A row arranges the fake cloud or the server address, then the
// shared loop clicks googleButton, waits for the log line and idle tasks, and compares the note's
// text and detail. A plain test below hands ready-made errors straight to plainSignInReason and
// needs no window or cloud.
struct SignInReasonTest : AccountFixture {
  elidedLabel* noteLabel() {
    settle();
    // Null both when no such label exists and when it is a plain QLabel, so one check covers
    // either case.
    return dynamic_cast<elidedLabel*>(win->findChild<QLabel*>(QStringLiteral("signInNote")));
  }
  std::string lastLogWith(const std::string& prefix) {
    std::string out;
    for (const std::string& m : logs.Messages()) {
      // rfind at position 0 is a starts-with test. The loop runs on after a match, so the newest
      // line wins; an empty result means none was logged yet.
      if (m.rfind(prefix, 0) == 0) out = m;
    }
    return out;
  }
};

TEST_F(SignInReasonTest, EachFailureOfTheBrowserWayInIsSaidPlainly) {
  struct Case {
    const char* what;
    std::function<void(SignInReasonTest&)> arrange;
    std::string plain;   // the card's line, whole; "<host>" stands for the server's host:port
    std::string logged;  // the log line (and the tool tip) begins so
  };
  const auto answer = [](SignInReasonTest& t, const char* path, FakeHTTPReply reply) {
    // The handler outlives this call, so path and reply are held by value. Other paths still get
    // the model's answer, which lets the sign-in reach the step that is meant to fail.
    t.apiA.SetHandler([&t, path, reply](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
      if (r.path == path) return reply;
      return t.modelA.Answer(r);
    });
  };
  const Case cases[] = {
      {"cloud unreachable at login init",
       [](SignInReasonTest& t) {
         FakeCloudAPI dead;
         const std::string url = dead.BaseURL();
         dead.Stop();
         cliconfig::Context c = *cliconfig::LoadContext();
         c.Servers[0].URL = url;
         ASSERT_TRUE(cliconfig::SaveContext(c));
         // The saved context and the running Ui must name the same dead server; the loop also
         // takes the expected host:port from ui->server.
         t.ui->server = url;
       },
       "Cannot reach the cloud at <host>", "sign-in failed: login init: network error: "},
      {"login init fails at the cloud",
       [&](SignInReasonTest& t) { answer(t, "/cli/login/init", FakeHTTPReply::Text(500, "boom")); },
       "The cloud failed to answer (HTTP 500)", "sign-in failed: login init: /cli/login/init: HTTP 500"},
      {"token exchange refused",
       [&](SignInReasonTest& t) {
         answer(t, "/cli/token/exchange",
                FakeHTTPReply::JSON(400, R"({"error":{"code":"bad_code","message":"invalid sign-in code"}})"));
       },
       "The cloud turned the sign-in down (HTTP 400)",
       "sign-in failed: token exchange: /cli/token/exchange: invalid sign-in code (HTTP 400)"},
      {"token exchange dropped",
       [&](SignInReasonTest& t) { answer(t, "/cli/token/exchange", FakeHTTPReply::Drop()); },
       "The cloud closed the connection before answering",
       "sign-in failed: token exchange: network error: "},
      {"the browser comes back with another state",
       [](SignInReasonTest& t) {
         t.apiA.SetHandler([&t](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
           if (r.path != "/authorize") return t.modelA.Answer(r);
           // The code is present and only the state is foreign, so the failure arises at the
           // loopback callback and not at a cloud call.
           return FakeHTTPReply::Redirect(302, t.modelA.Page().RedirectURI() + "?code=c1&state=not-ours");
         });
       },
       "The browser came back without a valid sign-in", "sign-in failed: loopback callback: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test framework has already run SetUp and will run TearDown after the body. Tearing down
    // first keeps those calls paired and gives each row a fresh fixture.
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    logs.Clear();
    startSignedOut();
    c.arrange(*this);
    // A failed ASSERT inside arrange returns from that lambda only; this check is what stops the
    // test.
    ASSERT_FALSE(HasFatalFailure());
    click("googleButton");
    ASSERT_TRUE(eventually([&] { return !lastLogWith("sign-in failed: ").empty() && tasksIdle(); }))
        << (logs.Messages().empty() ? "" : logs.Messages().back());
    elidedLabel* note = noteLabel();
    ASSERT_NE(note, nullptr);
    std::string plain = c.plain;
    if (const auto at = plain.find("<host>"); at != std::string::npos) {
      plain.replace(at, 6, hostPortOf(ui->server));
    }
    EXPECT_EQ(note->fullText().toStdString(), plain);
    const std::string line = lastLogWith("sign-in failed: ");
    // Only the beginning is fixed here, since a network error's tail can vary; the detail is then
    // compared with the whole line.
    EXPECT_EQ(line.rfind(c.logged, 0), 0u) << line;
    EXPECT_EQ(note->detail().toStdString(), line);
    EXPECT_TRUE(note->toolTip().contains(QString::fromStdString(line))) << note->toolTip().toStdString();
    EXPECT_EQ(ui->signInPhase, "");
    EXPECT_NE(find("signInCard-choose"), nullptr);
    saveShot(QStringLiteral("account-signin-reason-%1")
                 .arg(QString::fromLatin1(c.what).replace(QLatin1Char(' '), QLatin1Char('-'))));
  }
}

// The failures that are no cloud call, and the deadline that cannot be waited out here.
TEST(SignInReasons, WhatIsNoCloudCall) {
  const std::string server = "http://127.0.0.1:4444";
  struct Case {
    Error err;
    std::string plain;
  };
  // The rows mix a bare error, errors wrapped with %w and errors made over a known one, since the
  // reason must be found in each form.
  const Case cases[] = {
      {Error(serverapi::ErrDeadlineExceeded), "The sign-in was not finished within 5 minutes"},
      {clilog::Errorf("loopback callback: %w", Error(cliauth::ErrMissingCode)),
       "The browser came back without a valid sign-in"},
      {Error::New("cliauth: loopback bind: address in use", &cliauth::ErrLoopbackBind),
       "This machine could not take the browser's answer"},
      {Error::New("cliauth: generate state: no entropy", &cliauth::ErrGenerateState),
       "This machine could not start a secure sign-in"},
      {clilog::Errorf("login init: %w",
                      Error::New("network error: serverapi: request timed out", &serverapi::ErrTimeout)),
       "The cloud at 127.0.0.1:4444 did not answer in time"},
  };
  for (const Case& c : cases) EXPECT_EQ(plainSignInReason(c.err, server), c.plain) << c.err.Message();
}

}  // namespace
}  // namespace quibo::gui::testing::account_signin_reasons_test
