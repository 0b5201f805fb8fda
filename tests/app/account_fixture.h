#pragma once

// Two fake clouds (servers A and B) with the account side of the shell installed on a window,
// in a temporary configuration; a Qt HTTP client stands for the browser.

#include <QComboBox>
#include <QLabel>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/account/account.h"
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/account/widgets.h"
#include "quibo-gui/shell/startup.h"
#include "shell_fixture.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"
#include "support/fake_signin.h"
#include "support/tools.h"

namespace quibo::gui::testing {

using testsupport::FakeCloudAPI;
using testsupport::FakeCloudModel;
using testsupport::FakeHTTPReply;
using testsupport::FakeHTTPRequest;

inline bool eventually(const std::function<bool()>& pred, int ms = 30000) {
  return testsupport::WaitUntil(pred, ms);
}

struct AccountFixture : ShellFixture {
  FakeCloudAPI apiA, apiB;
  FakeCloudModel modelA, modelB;
  testsupport::TestBrowser browser;
  clilog::CaptureSink logs;

  // The browser: at once, or held until the test opens the page itself.
  std::mutex mu;
  bool holdBrowser = false;
  bool failBrowser = false;  // no browser can be opened
  std::vector<std::string> heldURLs;
  // The probe's back-off: recorded; returns at once unless held.
  std::condition_variable sleepCv;
  bool holdSleep = false;
  std::vector<long long> sleeps;  // in seconds

  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    modelA.SeedDemo();
    modelA.Install(apiA);
    modelB.SeedDemo();
    modelB.Install(apiB);
    saveServers(2);
    ui->server = savedServer();
    AccountOptions opts;
    opts.launcher = [this](const std::string& url) -> Result<void> {
      {
        std::lock_guard lock(mu);
        if (failBrowser) return Error::New("no browser available");
        if (holdBrowser) {
          heldURLs.push_back(url);
          return {};
        }
      }
      return browser.Opener()(url);
    };
    opts.sleeper = [this](const ScopePtr& scope, std::chrono::milliseconds d) {
      std::unique_lock lock(mu);
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      // Cancellation is polled: the scope's hooks would need this thread's event loop.
      while (holdSleep && !scope->Cancelled()) sleepCv.wait_for(lock, std::chrono::milliseconds(20));
      return !scope->Cancelled();
    };
    installAccount(*ui, opts);
  }

  void TearDown() override {
    if (ui) stopAccountTasks(*ui);
    browser.Reset();
    ShellFixture::TearDown();
  }

  // config.json with servers A (and B), A active.
  void saveServers(int n, const std::string& active = "A") {
    cliconfig::Context c;
    c.Servers.push_back({"A", apiA.BaseURL()});
    if (n > 1) c.Servers.push_back({"B", apiB.BaseURL()});
    c.ActiveServer = active;
    ASSERT_TRUE(cliconfig::SaveContext(c));
  }

  // Tokens as a sign-in on that server would have stored them.
  FakeCloudModel::Pair storeTokens(const std::string& name, FakeCloudModel& model,
                                   long long access_expires = 0, long long refresh_expires = 0) {
    FakeCloudModel::Pair p = model.Mint("u-1");
    serverapi::TokenPair pair;
    pair.AccessToken = p.access;
    pair.RefreshToken = p.refresh;
    pair.AccessTokenExpiresAt = access_expires ? access_expires : p.access_expires;
    pair.RefreshTokenExpiresAt = refresh_expires ? refresh_expires : p.refresh_expires;
    pair.UserID = "u-1";
    pair.Email = "dana@example.com";
    EXPECT_TRUE(persistTokens(name, pair));
    return p;
  }

  // The state of a start with A's tokens stored, shown, with the start-up tasks running.
  void startSignedIn() {
    storeTokens("A", modelA);
    ui->role = "client";
    ui->loadInitialState();
    showWindow();
    startSignedInTasks(*ui, "");
  }

  void startSignedOut() {
    ui->role = "client";
    ui->loadInitialState();
    showWindow();
  }

  std::string accessOf(const std::string& name) {
    Result<cliconfig::Tokens> t = cliconfig::LoadTokensFor(name);
    return t ? t->AccessToken : "<load failed>";
  }

  // The label of the content on screen (replaced content goes once deferred deletes ran).
  QString labelText(const QString& name) {
    settle();
    auto* l = find<QLabel>(name);
    return l ? l->text() : QStringLiteral("<none>");
  }

  bool logged(const std::string& line) {
    for (const std::string& m : logs.Messages()) {
      if (m == line) return true;
    }
    return false;
  }
  bool loggedPrefix(const std::string& prefix) {
    for (const std::string& m : logs.Messages()) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  void click(const QString& name) {
    QWidget* w = find<QWidget>(name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    settle();
  }

  // Requests to api that carried a token (as bearer or in the body).
  static bool sawToken(const FakeCloudAPI& api, const std::string& token) {
    for (const FakeHTTPRequest& r : api.Requests()) {
      if (r.Header("Authorization").value_or("").find(token) != std::string::npos) return true;
      if (r.body.toStdString().find(token) != std::string::npos) return true;
    }
    return false;
  }

  static int countPath(const FakeCloudAPI& api, const std::string& path) {
    int n = 0;
    for (const FakeHTTPRequest& r : api.Requests()) n += r.path == path;
    return n;
  }

  bool tasksIdle() {
    std::lock_guard lock(ui->account->mu);
    return ui->account->running == 0;
  }

  // Taps the provider button with the browser held and returns the sign-in page's address.
  std::string startHeldBrowserSignIn() {
    {
      std::lock_guard lock(mu);
      holdBrowser = true;
    }
    click("googleButton");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return !heldURLs.empty();
    }));
    std::lock_guard lock(mu);
    return heldURLs.empty() ? std::string() : heldURLs.back();
  }

  // Every account task has returned and what they posted has been applied.
  bool quiet() {
    const bool idle = eventually([&] { return tasksIdle(); });
    settle();
    return idle;
  }

  void releaseSleep() {
    std::lock_guard lock(mu);
    holdSleep = false;
    sleepCv.notify_all();
  }
};

}  // namespace quibo::gui::testing
