#pragma once

// The sign-in side of the fake cloud: the server's sign-in start and a stand-in for the
// provider's page, plus a browser (a Qt HTTP client) that follows it back to the loopback
// callback.

#include <QByteArray>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "support/fake_cloud_api.h"
#include "support/tools.h"

namespace quibo::testsupport {

// POST /cli/login/init remembers the redirect URI and state and answers with a page on the
// fake ("/authorize" unless SetBrowserURL); GET /authorize redirects the browser to the
// callback with the code, the state and a pickup (or the query SetCallbackQuery gives).
class FakeSignInPage {
 public:
  explicit FakeSignInPage(std::string base_url) : base_(std::move(base_url)) {}

  // The answer for the two routes, nullopt for any other request.
  std::optional<FakeHTTPReply> Answer(const FakeHTTPRequest& r);

  void SetBrowserURL(std::string url);
  void SetCallbackQuery(std::string query);
  // The code the page hands out (percent-encoded as it stands in the callback's query).
  void SetCode(std::string code);

  std::string RedirectURI() const;
  std::string State() const;
  int Inits() const;

 private:
  std::string base_;
  mutable std::mutex mu_;
  std::string redirect_uri_, state_;
  std::string browser_url_;
  std::string callback_query_;
  std::string code_ = "c0de%2F1";
  int inits_ = 0;
};

// The last answer in an HTTP client's output with heads (BrowserGet's; curl -si -L also prints
// the redirects before it).
struct HTTPAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
HTTPAnswer LastAnswer(const QByteArray& out);

// A browser's GET of url: it follows the redirects and gives the last answer with its head (in
// out, exit_code 0), or exit_code -1 and why in err when no answer came (20 s at most).
ToolResult BrowserGet(const std::string& url);

// The system browser: Opener() starts BrowserGet in the background, as a browser would while
// the sign-in waits.
class TestBrowser {
 public:
  ~TestBrowser();
  // A BrowserOpener of cliauth.
  std::function<Result<void>(const std::string& url)> Opener();
  bool Launched();
  std::string LastURL();
  // Waits for the page to load and returns the browser's run.
  ToolResult Wait();
  void Reset();

 private:
  std::mutex mu_;
  std::string url_;
  std::future<ToolResult> run_;
};

}  // namespace quibo::testsupport
