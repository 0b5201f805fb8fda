// Browser sign-in end to end: the fake cloud API stands in for the server and a Qt HTTP client
// for the browser. It fetches the sign-in page, the fake redirects it to the loopback callback,
// and the listener's answer is what the browser would show.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cliauth/cliauth.h"
#include "cliauth/pages.h"
#include "clilog/clilog.h"
#include "support/fake_cloud_api.h"
#include "support/fake_signin.h"
#include "support/tools.h"

namespace quibo::cliauth {
namespace {

using serverapi::CallContext;
using testsupport::FakeCloudAPI;
using testsupport::FakeHTTPReply;
using testsupport::FakeHTTPRequest;
using testsupport::TestBrowser;
using testsupport::BrowserGet;
using testsupport::FakeSignInPage;
using testsupport::HTTPAnswer;
using testsupport::LastAnswer;
using testsupport::RunTool;
using testsupport::ToolResult;
using namespace std::chrono_literals;

// The token reply of the fake server. "extra" is a key the client does not know and must ignore.
// The other values have to stay in step with ExpectedPair.
constexpr char kPairJSON[] =
    R"({"access_token":"acc.tok","access_token_expires_at":1900000000,)"
    R"("refresh_token":"ref-tok","refresh_token_expires_at":1910000000,)"
    R"("user_id":"u-1","email":"pilot@example.com","extra":true})";

serverapi::TokenPair ExpectedPair() {
  serverapi::TokenPair p;
  p.AccessToken = "acc.tok";
  p.AccessTokenExpiresAt = 1900000000;
  p.RefreshToken = "ref-tok";
  p.RefreshTokenExpiresAt = 1910000000;
  p.UserID = "u-1";
  p.Email = "pilot@example.com";
  return p;
}

int PortOf(const std::string& redirect_uri) {
  std::smatch m;
  std::regex re(R"(^http://127\.0\.0\.1:(\d+)/callback$)");
  if (!std::regex_match(redirect_uri, m, re)) return 0;
  return std::stoi(m[1]);
}

// Demands an actual refusal. A connection attempt that times out gives false, since it would not
// prove that the port is closed.
bool PortRefuses(int port) {
  QTcpSocket s;
  s.connectToHost("127.0.0.1", static_cast<quint16>(port));
  bool connected = s.waitForConnected(3000);
  return !connected && s.error() == QAbstractSocket::ConnectionRefusedError;
}

// The assertion needs a function returning void and leaves this helper alone, so a caller carries
// on after a missing header.
void ExpectReferrerPolicy(const HTTPAnswer& a) {
  auto it = a.headers.find("referrer-policy");
  ASSERT_NE(it, a.headers.end()) << "no Referrer-Policy on status " << a.status;
  EXPECT_EQ(it->second, "strict-origin-when-cross-origin");
}

// Sets up a server that answers the whole sign-in successfully; tests then change one part of it.
// Login runs in the test's own thread, and what the browser received and the server saw is
// examined after it returns.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.SetHandler([this](const FakeHTTPRequest& r) { return page_.Answer(r); });
    api_.SetReply("POST", "/cli/token/exchange", FakeHTTPReply::JSON(200, kPairJSON));
  }

  // Runs before the members are destroyed, so the browser is reset while the fake server still
  // exists.
  void TearDown() override { browser_.Reset(); }

  BrowserOpener Browser() { return browser_.Opener(); }

  // Waits for the browser process and returns the last answer of its redirect chain, the
  // listener's page. Without a launch it reports a failure and returns an empty answer, as there
  // is nothing to wait for. ASSERT macros cannot be used here because the function returns a
  // value.
  HTTPAnswer BrowserShowed() {
    EXPECT_TRUE(browser_.Launched());
    if (!browser_.Launched()) return {};
    ToolResult r = browser_.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    return LastAnswer(r.out);
  }

  // Returns the first request for the path, or null. The pointer refers into requests_, which each
  // call overwrites, so take what you need from one result before calling Find again.
  const FakeHTTPRequest* Find(const std::string& path) {
    requests_ = api_.Requests();
    for (const auto& r : requests_) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }

  std::string RedirectURI() { return page_.RedirectURI(); }

  serverapi::Client Client() { return serverapi::New(api_.BaseURL(), ""); }

  // Must be declared before page_, whose initializer asks it for the base address.
  FakeCloudAPI api_;
  // The fake server's sign-in start and its stand-in for the provider's page.
  FakeSignInPage page_{api_.BaseURL()};
  TestBrowser browser_;
  std::vector<FakeHTTPRequest> requests_;
};

TEST_F(SignInTest, LoginWithTheBrowserReturnsTheTokenPair) {
  auto pair = Login(CallContext::WithTimeout(60s), Client(), "google", Browser());
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(*pair, ExpectedPair());

  HTTPAnswer shown = BrowserShowed();
  EXPECT_EQ(shown.status, 200);
  ExpectReferrerPolicy(shown);
  EXPECT_EQ(shown.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(shown.body.find("<title>Signed in · Quibo</title>"), std::string::npos);

  const FakeHTTPRequest* init = Find("/cli/login/init");
  ASSERT_NE(init, nullptr);
  QJsonObject ib = QJsonDocument::fromJson(init->body).object();
  // Login makes up the state itself, so the test learns it from the first request and then expects
  // the same value in the exchange.
  std::string state = ib.value("state").toString().toStdString();
  EXPECT_TRUE(std::regex_match(state, std::regex("^[0-9a-f]{32}$"))) << state;
  int port = PortOf(ib.value("redirect_uri").toString().toStdString());
  ASSERT_GT(port, 0) << init->body.toStdString();

  const FakeHTTPRequest* ex = Find("/cli/token/exchange");
  ASSERT_NE(ex, nullptr);
  QJsonObject eb = QJsonDocument::fromJson(ex->body).object();
  // Whole objects are compared, so an additional or missing key fails too. The code and the pickup
  // value must arrive decoded, with their slash and blank.
  EXPECT_EQ(eb, (QJsonObject{{"code", "c0de/1"},
                             {"state", QString::fromStdString(state)},
                             {"pickup", "pk 1"},
                             {"factor", "google"},
                             {"user_agent", "quibo-desktop"}}));

  EXPECT_TRUE(PortRefuses(port)) << "listener still open after Login returned";
}

TEST_F(SignInTest, WrongStateIsRefusedWithAnEscapedPage) {
  // The state Login generates is 32 hex digits, so "forged" cannot match it by chance.
  page_.SetCallbackQuery("code=c0de&state=forged");
  auto pair = Login(CallContext::WithTimeout(60s), Client(), "google", Browser());
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().Message(), "loopback callback: cliauth: state mismatch");
  EXPECT_TRUE(pair.error().Is(ErrStateMismatch));
  // A code that came with the wrong state must not be exchanged for tokens.
  EXPECT_EQ(Find("/cli/token/exchange"), nullptr);

  HTTPAnswer shown = BrowserShowed();
  EXPECT_EQ(shown.status, 403);
  ExpectReferrerPolicy(shown);
  // The apostrophe has to appear as &#39;, and the check after it makes sure that no raw form is
  // left anywhere on the page.
  EXPECT_NE(shown.body.find("Auth callback state didn&#39;t match. The request was rejected to "
                            "protect against CSRF."),
            std::string::npos)
      << shown.body;
  EXPECT_EQ(shown.body.find("didn't"), std::string::npos);
}

TEST_F(SignInTest, FailuresOfTheServerCallsAreWrapped) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    std::string prefix;
    bool browser;
  };
  // The browser column follows from the order of the steps: init supplies the address to open, so
  // its failure comes before any launch, while the exchange needs the callback and so fails after
  // one.
  const Case cases[] = {
      {"init", "/cli/login/init", 500, "login init: /cli/login/init: ", false},
      {"exchange", "/cli/token/exchange", 401, "token exchange: /cli/token/exchange: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the handler from SetUp. One path is refused and the rest goes to the normal page,
    // so the sign-in gets exactly as far as the call under test.
    api_.SetHandler([this, &c](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
      if (r.path == c.path) {
        return FakeHTTPReply::JSON(c.status, R"({"error":{"code":"x","message":"nope"}})");
      }
      return page_.Answer(r);
    });
    auto pair = Login(CallContext::WithTimeout(60s), Client(), "", Browser());
    ASSERT_FALSE(pair.has_value());
    // For the first case this reads "login init: /cli/login/init: nope (HTTP 500)": the step, the
    // path, the server's message and the status.
    EXPECT_EQ(pair.error().Message(),
              c.prefix + "nope (HTTP " + std::to_string(c.status) + ")");
    // The HTTP status must survive the wrapping, so callers need not read it out of the text.
    EXPECT_EQ(serverapi::APIStatus(pair.error()), c.status);
    EXPECT_EQ(browser_.Launched(), c.browser);
    browser_.Reset();
  }
}

// A launch that fails is said, with the address to open by hand, and the sign-in keeps waiting
// for the callback (a silent failure left the user five minutes without an address).
TEST_F(SignInTest, FailedBrowserLaunchLogsTheAddressAndKeepsWaiting) {
  // Declared before the future so that it outlives the thread: the destructor of a future from
  // std::async waits for its task, which reads these messages.
  clilog::CaptureSink logs;
  std::string opened;
  BrowserOpener broken = [&](const std::string& url) -> Result<void> {
    opened = url;
    return Error::New("no browser available");
  };
  // The user reads the address from the log and opens it by hand.
  std::future<ToolResult> by_hand = std::async(std::launch::async, [&] {
    std::string url;
    testsupport::WaitUntil(
        [&] {
          for (const auto& m : logs.Messages()) {
            std::size_t at = m.find("http://");
            if (at != std::string::npos) url = m.substr(at);
          }
          return !url.empty();
        },
        20000);
    // If no address is logged within 20 seconds, the thread gives up without a request and Login
    // fails at its own deadline of 60 seconds.
    return url.empty() ? ToolResult{} : BrowserGet(url);
  });
  auto pair = Login(CallContext::WithTimeout(60s), Client(), "google", broken);
  // Login can return as soon as the callback has arrived, while the fetch may still be reading the
  // page, so its result is awaited here.
  ToolResult r = by_hand.get();
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(*pair, ExpectedPair());
  EXPECT_EQ(LastAnswer(r.out).status, 200);

  std::vector<std::string> lines = logs.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "could not open the browser: no browser available; to sign in, open this "
                      "address: " + opened);
}

// The server's browser_url is checked before it is launched: a file: address never reaches the
// launcher, and the sign-in ends with the caller's deadline, its port closed.
TEST_F(SignInTest, UnsafeBrowserURLIsNotLaunchedAndThePortClosesAtTheDeadline) {
  const std::string browser_url = "file:///C:/Windows/System32/calc.exe";
  page_.SetBrowserURL(browser_url);
  clilog::CaptureSink logs;
  std::vector<std::string> launched;
  BrowserOpener opener = GuardedOpener([&](const std::string& url) -> Result<void> {
    launched.push_back(url);
    return {};
  });
  // No callback can arrive because nothing was opened, so the deadline is what ends the wait; 300
  // ms keeps the test short.
  auto pair = Login(CallContext::WithTimeout(300ms), Client(), "google", opener);
  ASSERT_FALSE(pair.has_value());
  // The refused address is reported in the log alone. Login treats it like any failed launch and
  // goes on waiting, so its error is the deadline.
  EXPECT_TRUE(pair.error().Is(serverapi::ErrDeadlineExceeded));
  EXPECT_EQ(pair.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(launched.empty());
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_NE(logs.Messages()[0].find(browser_url), std::string::npos) << logs.Messages()[0];

  int port = PortOf(RedirectURI());
  // Without this check an address that did not parse would give port 0, and the refusal below
  // would prove nothing.
  ASSERT_GT(port, 0);
  EXPECT_TRUE(PortRefuses(port));
}

TEST_F(SignInTest, CancelledScopeEndsTheWait) {
  auto scope = Scope::NewRoot();
  CallContext ctx = CallContext::WithTimeout(60s, scope);
  BrowserOpener cancel_instead = [&](const std::string&) -> Result<void> {
    // Cancelling from another thread lets the opener return normally. The cancel may come before
    // the wait starts or during it, and both must end Login. The scope is captured by copy because
    // the detached thread can outlive this call.
    std::thread([scope] { scope->Cancel(); }).detach();
    return {};
  };
  auto pair = Login(ctx, Client(), "google", cancel_instead);
  ASSERT_FALSE(pair.has_value());
  EXPECT_TRUE(pair.error().Is(serverapi::ErrCanceled));
  EXPECT_EQ(pair.error().Message(), "context canceled");
}

TEST_F(SignInTest, PastedCodeIsTrimmedAndExchanged) {
  api_.SetReply("POST", "/cli/token/exchange-paste", FakeHTTPReply::JSON(200, kPairJSON));
  auto empty = PasteLogin(CallContext::WithTimeout(30s), Client(), " \t\r\n ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrEmptyPastedCode));
  // A code of nothing but blanks is refused before any request is sent. This has to be checked
  // ahead of the successful paste, as the fake counts all requests of the test.
  EXPECT_EQ(api_.RequestCount(), 0u);

  auto pair = PasteLogin(CallContext::WithTimeout(30s), Client(), "  PASTE-123\n");
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(*pair, ExpectedPair());
  const FakeHTTPRequest* r = Find("/cli/token/exchange-paste");
  ASSERT_NE(r, nullptr);
  // The pasted code travels alone: no redirect took place, so there is no state or pickup value to
  // send.
  EXPECT_EQ(QJsonDocument::fromJson(r->body).object(), (QJsonObject{{"code", "PASTE-123"}}));
}

// ---- the listener alone ----

class ListenerTest : public ::testing::Test {
 protected:
  std::string URL(const LoopbackServer& s, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(s.Port()) + target;
  }
};

TEST_F(ListenerTest, OtherPathsGetNotFoundAndDoNotEndTheSignIn) {
  auto started = StartLoopbackListener("st4te");
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto server = std::move(started).value();

  for (const char* target : {"/", "/favicon.ico", "/callback/", "/callback/?code=c&state=st4te"}) {
    SCOPED_TRACE(target);
    HTTPAnswer a = LastAnswer(BrowserGet(URL(*server, target)).out);
    EXPECT_EQ(a.status, 404);
    ExpectReferrerPolicy(a);
    EXPECT_NE(a.body.find(EscapeHTML(kNotFoundMessage)), std::string::npos);
  }
  // The 404 answers left nothing in the queue, so a stray request such as the one for the icon
  // cannot end a sign-in.
  EXPECT_EQ(server->Results().Size(), 0u);

  // The first callback counts; a second one is shown the page again but changes nothing.
  for (const char* code : {"first", "second"}) {
    HTTPAnswer a = LastAnswer(BrowserGet(URL(*server, std::string("/callback?code=") + code +
                                                    "&state=st4te")).out);
    EXPECT_EQ(a.status, 200);
    ExpectReferrerPolicy(a);
  }
  auto r = server->Results().TryPop();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Handle, "first");
  EXPECT_FALSE(server->Results().TryPop().has_value());

  int port = server->Port();
  server->Stop();
  // Stopping an already stopped listener must be harmless.
  server->Stop();
  EXPECT_TRUE(PortRefuses(port));
}

TEST_F(ListenerTest, EachSignInGetsItsOwnPort) {
  auto a = StartLoopbackListener("a");
  auto b = StartLoopbackListener("b");
  ASSERT_TRUE(a && b);
  // Both listeners are open at the same time, so the ports have to differ; had the first been
  // closed, its port could be handed out again.
  EXPECT_NE((*a)->Port(), (*b)->Port());
  EXPECT_GT((*a)->Port(), 0);
  auto none = StartLoopbackListener("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "cliauth: expected state must be non-empty");
}

TEST_F(ListenerTest, SlowHeadIsCutOffAndOversizedHeadRefused) {
  ListenerOptions opts;
  opts.HeaderTimeout = 200ms;
  auto started = StartLoopbackListener("st", opts);
  ASSERT_TRUE(started.has_value());
  auto server = std::move(started).value();

  QTcpSocket slow;
  slow.connectToHost("127.0.0.1", static_cast<quint16>(server->Port()));
  ASSERT_TRUE(slow.waitForConnected(3000));
  // The request line alone would be a valid callback, but the blank line that ends the head is
  // missing, so no result may be offered.
  slow.write("GET /callback?code=c&state=st HTTP/1.1\r\nHost: x\r\n");  // never ends
  slow.flush();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return slow.state() == QAbstractSocket::UnconnectedState; }, 10000));
  EXPECT_EQ(server->Results().Size(), 0u);

  QTcpSocket big;
  big.connectToHost("127.0.0.1", static_cast<quint16>(server->Port()));
  ASSERT_TRUE(big.waitForConnected(3000));
  // The filler alone is as long as the limit for the whole head, so the request line and header
  // name push it over. The target is short, which makes the answer 431 and not 414.
  big.write("GET /callback HTTP/1.1\r\nX-Big: " + QByteArray(kMaxRequestHead, 'a') + "\r\n\r\n");
  QByteArray reply;
  // The condition also collects data: each poll appends what has arrived until the server closes
  // the connection. The read after the wait picks up bytes that came in together with the close.
  testsupport::WaitUntil(
      [&] {
        reply += big.readAll();
        return big.state() == QAbstractSocket::UnconnectedState;
      },
      10000);
  reply += big.readAll();
  HTTPAnswer a = LastAnswer(reply);
  EXPECT_EQ(a.status, 431) << reply.left(200).toStdString();
  ExpectReferrerPolicy(a);
  EXPECT_EQ(server->Results().Size(), 0u);
}

}  // namespace
}  // namespace quibo::cliauth
