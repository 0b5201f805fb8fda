/*
 * Gives relay tests a cloud, saved sign-in and window to drive, then lets them read back what the
 * screen and log show. A test picks its engines and cloud answers, calls relayWindow(), adjusts
 * the options on ui->relay if needed, and only then clicks to launch. In fake mode a launch
 * reaches fakeRun(), which records the configuration and blocks until its scope is cancelled. The
 * members declared after mu, up to engineResult, are shared with the cloud handler and the
 * engines, so they are accessed under mu while those may run.
 */
#pragma once

// A signed-in window with the relay tab installed against a fake cloud whose deployments answer
// connection info, and engines that stand in for the real ones unless a test runs those.

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "account_fixture.h"  // the fake cloud's names and eventually()
#include "quibo-gui/relay/relay.h"
#include "support/engine_test_util.h"

namespace quibo::gui::testing {

struct RelayFixture : ShellFixture {
  FakeCloudAPI api;
  FakeCloudModel model;
  clilog::CaptureSink logs;
  FakeClock clock;
  // Read by options() when relayWindow() installs the relay, so a test must clear it before that
  // call.
  bool fakeEngines = true;  // false: the real engines

  // What the cloud answers for connection info.
  std::mutex mu;
  std::string infoAddr = "127.0.0.1:9";
  std::string infoSession = "0x0A0B0C0D";
  // 32 hex digits, so 16 bytes of 0xAA; a fake relay server must be given the same key and the
  // session number above.
  std::string infoKey = std::string(32, 'a');
  int infoStatus = 200;
  std::chrono::milliseconds infoDelay{0};
  std::vector<std::string> infoPaths;

  // The fake engines: every launch's configuration; each runs until its scope ends (and then,
  // while holdReturn is set, until released) and returns engineResult.
  std::vector<proxyrun::Config> proxyRuns;
  std::vector<clientrun::Config> clientRuns;
  std::condition_variable released;
  bool holdReturn = false;
  std::optional<Error> engineResult;
  std::atomic<int> engineReturns{0};

  // The mesh hooks' calls.
  int meshStops = 0, meshStarts = 0;
  std::string meshWord = "idle";

  void SetUp() override {
    ShellFixture::SetUp();
    // A failed ASSERT in the base SetUp() only leaves that function, so this stops the set-up from
    // carrying on without a window.
    if (HasFatalFailure()) return;
    model.SeedDemo();
    api.SetHandler([this](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
      const std::string prefix = "/api/deployments/", suffix = "/connection-info";
      // The size test demands a non-empty id: prefix and suffix are 17 and 16 characters, so a
      // path of 33 or fewer falls through to the model.
      if (r.path.rfind(prefix, 0) == 0 && r.path.size() > prefix.size() + suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::lock_guard lock(mu);
        infoPaths.push_back(r.path);
        FakeHTTPReply reply = FakeHTTPReply::JSON(
            infoStatus, QByteArray::fromStdString("{\"server_address\":\"" + infoAddr +
                                                  "\",\"session_id_hex\":\"" + infoSession +
                                                  "\",\"api_key_hex\":\"" + infoKey + "\"}"));
        // Any status but 200 gets this same error body, while the status itself stays as the test
        // set it.
        if (infoStatus != 200) {
          reply.body = "{\"error\":{\"code\":\"not_found\",\"message\":\"no such deployment\"}}";
        }
        reply.delay = infoDelay;
        return reply;
      }
      return model.Answer(r);
    });
    cliconfig::Context c;
    c.Servers.push_back({"A", api.BaseURL()});
    c.ActiveServer = "A";
    ASSERT_TRUE(cliconfig::SaveContext(c));
    // The tokens come from the model that answers the later requests, and are stored under the
    // name of the active server saved above.
    FakeCloudModel::Pair p = model.Mint("u-1");
    serverapi::TokenPair pair;
    pair.AccessToken = p.access;
    pair.RefreshToken = p.refresh;
    pair.AccessTokenExpiresAt = p.access_expires;
    pair.RefreshTokenExpiresAt = p.refresh_expires;
    pair.UserID = "u-1";
    pair.Email = "dana@example.com";
    ASSERT_TRUE(persistTokens("A", pair));
  }

  void TearDown() override {
    if (ui) {
      {
        // Releases held engines before the stop, in a block of its own because fakeRun() needs mu
        // to return.
        std::lock_guard lock(mu);
        holdReturn = false;
        released.notify_all();
      }
      stopRelayTasks(*ui);
    }
    ShellFixture::TearDown();
  }

  RelayOptions options() {
    RelayOptions o;
    o.clock = &clock;
    if (fakeEngines) {
      o.runners.proxy = [this](const ScopePtr& scope, proxyrun::Config cfg) {
        return fakeRun(scope, [&] { proxyRuns.push_back(cfg); });
      };
      o.runners.client = [this](const ScopePtr& scope, clientrun::Config cfg) {
        return fakeRun(scope, [&] { clientRuns.push_back(cfg); });
      };
    }
    return o;
  }

  // Must run off the window's thread, since it blocks until cancelled. Recording comes first, so a
  // test can wait on the count to know that the engine was launched. The predicate keeps a release
  // that came before the wait from being lost.
  Result<void> fakeRun(const ScopePtr& scope, const std::function<void()>& record) {
    {
      std::lock_guard lock(mu);
      record();
    }
    while (!scope->Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::unique_lock lock(mu);
    released.wait(lock, [this] { return !holdReturn; });
    ++engineReturns;
    if (engineResult) return *engineResult;
    return {};
  }

  // Signed in with role, two deployments, the first selected, the relay installed.
  void relayWindow(const char* role, bool show = true) {
    signedIn(role);
    ui->server = api.BaseURL();
    serverapi::Deployment a, b;
    a.ID = "dep_47Yc";
    a.Name = "North Tower Watch";
    // An id with slashes, dots and a question mark, which would alter the request path if put in
    // unescaped.
    b.ID = "dep/../x?y";
    b.Name = "Odd id";
    ui->deployments = {a, b};
    ui->selectedDep = 0;
    ui->hooks.stopMeshForward = [this](Ui&) { ++meshStops; };
    ui->hooks.startMeshForward = [this](Ui&) { ++meshStarts; };
    ui->hooks.meshConnState = [this](Ui&) {
      MeshConnStatus s;
      s.state = meshWord;
      return s;
    };
    installRelay(*ui, options());
    loadDroneConfig(*ui);
    if (show) showWindow();
  }

  int proxyCount() {
    std::lock_guard lock(mu);
    return static_cast<int>(proxyRuns.size());
  }
  int clientCount() {
    std::lock_guard lock(mu);
    return static_cast<int>(clientRuns.size());
  }
  // Returns a copy taken under the lock. The list must not be empty, so wait for proxyCount()
  // first; real engines never add to it.
  proxyrun::Config lastProxy() {
    std::lock_guard lock(mu);
    return proxyRuns.back();
  }
  clientrun::Config lastClient() {
    std::lock_guard lock(mu);
    return clientRuns.back();
  }
  // Takes the relay's own mutex, not the fixture's.
  bool tasksIdle() {
    std::lock_guard lock(ui->relay->mu);
    return ui->relay->running == 0;
  }

  QString text(const QString& name) {
    settle();
    auto* l = find<QLabel>(name);
    return l ? l->text() : QStringLiteral("<none>");
  }
  QString stateOf(const QString& name) {
    settle();
    QWidget* w = find<QWidget>(name);
    return w ? w->property("state").toString() : QStringLiteral("<none>");
  }
  QString actionKind() {
    settle();
    QWidget* w = find<QWidget>(QStringLiteral("relayAction"));
    return w ? w->property("kind").toString() : QStringLiteral("<none>");
  }
  QString actionLabel() {
    settle();
    QWidget* w = find<QWidget>(QStringLiteral("relayAction"));
    auto* l = w ? w->findChild<QLabel*>(QStringLiteral("actionLabel")) : nullptr;
    return l ? l->text() : QStringLiteral("<none>");
  }
  // The ASSERT leaves only this helper: the test is marked failed but goes on after the call.
  void click(const QString& name) {
    settle();
    QWidget* w = find<QWidget>(name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    settle();
  }
  bool logged(const std::string& line) { return testsupport::Logged(logs, line); }
  // rfind() from position 0 matches only at the start of a line, for messages whose ending is the
  // system's own text.
  bool loggedPrefix(const std::string& prefix) {
    const std::vector<std::string> m = logs.Messages();
    return std::any_of(m.begin(), m.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::string lastLines(std::size_t n = 15) {
    const std::vector<std::string> m = logs.Messages();
    std::string out;
    // With 20 messages and n = 15 this starts at 5; with fewer than n it starts at 0, as the
    // unsigned subtraction would wrap.
    for (std::size_t i = m.size() > n ? m.size() - n : 0; i < m.size(); ++i) out += m[i] + "\n";
    return out;
  }
};

}  // namespace quibo::gui::testing
