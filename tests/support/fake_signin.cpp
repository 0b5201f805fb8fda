/*
 * Plays the web page and the browser of a sign-in. The init request stores the redirect URI and
 * state, and a later GET of /authorize sends the browser to that URI with them, so init has to
 * come first. TestBrowser runs BrowserGet on a second thread, because the sign-in that opened it
 * is still waiting for the callback. Both classes guard their fields with a mutex, as these calls
 * can come from different threads.
 */
#include "support/fake_signin.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace quibo::testsupport {

std::optional<FakeHTTPReply> FakeSignInPage::Answer(const FakeHTTPRequest& r) {
  std::lock_guard lock(mu_);
  if (r.method == "POST" && r.path == "/cli/login/init") {
    // A body that is not a JSON object reads as an empty one: both fields become empty and the
    // init still counts.
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    redirect_uri_ = body.value("redirect_uri").toString().toStdString();
    state_ = body.value("state").toString().toStdString();
    ++inits_;
    const QJsonObject reply{
        {"browser_url",
         QString::fromStdString(browser_url_.empty() ? base_ + "/authorize" : browser_url_)},
        {"paste_url", QString::fromStdString(base_ + "/paste")},
        {"poll_handle", "ph-1"},
        {"expires_at", "2030-01-01T00:00:00Z"}};
    return FakeHTTPReply::JSON(200, QJsonDocument(reply).toJson(QJsonDocument::Compact));
  }
  if (r.method == "GET" && r.path == "/authorize") {
    // The parts are joined without encoding: the default code travels as c0de%2F1 and a receiver
    // that decodes the query sees c0de/1. A set callback_query_ replaces everything, the state
    // included.
    const std::string query = callback_query_.empty()
                                  ? "code=" + code_ + "&state=" + state_ + "&pickup=pk+1"
                                  : callback_query_;
    return FakeHTTPReply::Redirect(302, redirect_uri_ + "?" + query);
  }
  return std::nullopt;
}

void FakeSignInPage::SetBrowserURL(std::string url) {
  std::lock_guard lock(mu_);
  browser_url_ = std::move(url);
}

void FakeSignInPage::SetCallbackQuery(std::string query) {
  std::lock_guard lock(mu_);
  callback_query_ = std::move(query);
}

void FakeSignInPage::SetCode(std::string code) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
}

std::string FakeSignInPage::RedirectURI() const {
  std::lock_guard lock(mu_);
  return redirect_uri_;
}

std::string FakeSignInPage::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

int FakeSignInPage::Inits() const {
  std::lock_guard lock(mu_);
  return inits_;
}

HTTPAnswer LastAnswer(const QByteArray& out) {
  std::string s = out.toStdString();
  // The search runs from the end, so after a 302 and a 200 it is the 200 that is parsed. With no
  // match the status stays 0.
  std::size_t start = s.rfind("HTTP/1.");
  HTTPAnswer a;
  if (start == std::string::npos) return a;
  std::size_t head_end = s.find("\r\n\r\n", start);
  // Without a blank line the count is huge and substr stops at the end of the text.
  std::string head = s.substr(start, head_end - start);
  a.body = head_end == std::string::npos ? "" : s.substr(head_end + 4);
  std::size_t sp = head.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8; atoi reads from 9 and stops after 200.
  a.status = std::atoi(head.c_str() + sp + 1);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    // The last header has no line end of its own, because head stops before the blank line.
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                                       : next - pos - 2);
    // The first colon splits the line, so a Location value keeps the colons in its URL.
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      // A repeated header keeps its last value.
      a.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  return a;
}

ToolResult BrowserGet(const std::string& url) {
  // Its own manager and event loop: the caller may be any thread (a browser runs beside the
  // sign-in that waits for it).
  QNetworkAccessManager net;
  QNetworkRequest req(QUrl(QString::fromStdString(url)));
  // Follows redirects, but not from https to http.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  req.setTransferTimeout(20000);
  std::unique_ptr<QNetworkReply> reply(net.get(req));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // Once finished has been emitted nothing would quit the loop, so it must not be entered then.
  if (!reply->isFinished()) loop.exec();
  ToolResult r;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means no HTTP answer at all; a 404 has one and counts as a successful run.
  if (!status.isValid()) {
    r.err = reply->errorString().toUtf8();
    return r;
  }
  // The answer as an HTTP client prints it with its head: status line, headers, body.
  r.exit_code = 0;
  r.out = "HTTP/1.1 " + QByteArray::number(status.toInt()) + " " +
          reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray() + "\r\n";
  for (const auto& [name, value] : reply->rawHeaderPairs()) r.out += name + ": " + value + "\r\n";
  r.out += "\r\n" + reply->readAll();
  return r;
}

TestBrowser::~TestBrowser() {
  std::lock_guard lock(mu_);
  if (run_.valid()) run_.wait();
}

std::function<Result<void>(const std::string& url)> TestBrowser::Opener() {
  // The function holds this, so the TestBrowser must outlive it. It reports success at once; a
  // failed load shows only in what Wait returns.
  return [this](const std::string& url) -> Result<void> {
    std::lock_guard lock(mu_);
    if (run_.valid()) run_.wait();
    url_ = url;
    // The async policy is needed: a deferred run would start only in Wait. The url is copied
    // because the caller's string may be gone by then.
    run_ = std::async(std::launch::async, [url] { return BrowserGet(url); });
    return {};
  };
}

bool TestBrowser::Launched() {
  std::lock_guard lock(mu_);
  // False again after Wait or Reset, which empty the future.
  return run_.valid();
}

std::string TestBrowser::LastURL() {
  std::lock_guard lock(mu_);
  return url_;
}

ToolResult TestBrowser::Wait() {
  std::future<ToolResult> run;
  {
    std::lock_guard lock(mu_);
    // Taking the future out lets the wait below run without the lock, so Launched and LastURL do
    // not block on a loading page. A second Wait gets an empty result.
    run = std::move(run_);
  }
  if (!run.valid()) return {};
  return run.get();
}

void TestBrowser::Reset() {
  std::lock_guard lock(mu_);
  if (run_.valid()) run_.wait();
  run_ = {};
}

}  // namespace quibo::testsupport
