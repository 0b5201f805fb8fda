/*
 * Carries one API call over HTTP and blocks until it is settled, running a local event loop for
 * each exchange. Do prepares the body, Do1 checks the request and follows redirects, and exchange
 * sends one request and waits for its reply. They share a CallState that keeps the first reason to
 * stop: the time limit, the caller's deadline or a cancelled scope. Both time bounds span the
 * whole call, not one hop. Transport trouble becomes a network error, an unfollowed status outside
 * 200-299 an API error, and a 2xx body goes to the decoder.
 */
#include "serverapi/client.h"

#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "clilog/format.h"
#include "serverapi/codec.h"
#include "serverapi/path.h"
#include "version/version.h"

namespace quibo::serverapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Redirects followed within one call before giving up.
constexpr int kMaxRedirects = 10;

#if defined(_WIN32)
// These names go into the User-Agent and follow Go's platform names: darwin for macOS, amd64 for
// x86_64.
constexpr const char* kOS = "windows";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(__linux__)
constexpr const char* kOS = "linux";
#else
constexpr const char* kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

enum class Stop { None, Timeout, Deadline, Canceled };

// The bytes of one request, readable once. Qt's HTTP channel sends a request again when its
// connection closes before the answer has begun (up to three times), and offers no switch for
// it; before each re-send it rewinds the request's body, and a body that cannot be rewound ends
// the reply with ContentReSendError instead. So every request, body or not, goes out with one
// of these: a closed connection is the caller's network error, and a spent refresh token or
// one-time code is never presented twice.
class onceBody : public QIODevice {
 public:
  // Opened here because Qt wants the body device readable when the request is sent.
  explicit onceBody(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }
  // Qt by default buffers the upload of a sequential device and could send it again from that
  // copy. Random access with a known size makes it read from this object, where the refused rewind
  // counts.
  bool isSequential() const override { return false; }
  qint64 size() const override { return data_.size(); }
  bool reset() override { return false; }
  // Accepts a seek to the current position, which moves nothing, and refuses the rest, so reset()
  // cannot be bypassed by seeking to 0.
  bool seek(qint64 pos) override { return pos == QIODevice::pos() && QIODevice::seek(pos); }

 protected:
  qint64 readData(char* out, qint64 max) override {
    const qint64 n = std::min<qint64>(max, data_.size() - pos());
    if (n <= 0) return 0;
    std::memcpy(out, data_.constData() + pos(), static_cast<std::size_t>(n));
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
};

// Shared with the cancel hook, which may run after the call has returned.
struct CallState {
  Stop stop = Stop::None;
  // QPointers become null when their object is destroyed, so a late End finds nothing to abort or
  // quit.
  QPointer<QNetworkReply> reply;
  QPointer<QEventLoop> loop;
  void End(Stop why) {
    // The first reason stays: a deadline that fires after a cancel does not relabel the call.
    if (stop == Stop::None) stop = why;
    if (reply) reply->abort();
    if (loop) loop->quit();
  }
};

Error networkError(const Error& cause) { return NetworkError{cause}.AsError(); }

Error stopError(Stop why, milliseconds limit) {
  switch (why) {
    case Stop::Deadline:
      return networkError(ErrDeadlineExceeded);
    case Stop::Canceled:
      return networkError(ErrCanceled);
    // Timeout is the reason that lands here, and the only one whose message names the limit.
    default:
      return networkError(Error::New(
          clilog::Format("request timed out after %v", limit), &ErrTimeout));
  }
}

struct RawReply {
  int status = 0;
  QByteArray body;
  QUrl location;  // resolved Location of a 3xx reply
};

bool sameOrigin(const QUrl& a, const QUrl& b) {
  auto defaultPort = [](const QUrl& u) { return u.scheme() == QLatin1String("https") ? 443 : 80; };
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// One exchange with the server: no redirect is followed here.
Result<RawReply> exchange(QNetworkAccessManager& nam, const QNetworkRequest& req,
                          const QByteArray& method, const std::optional<QByteArray>& body,
                          const std::shared_ptr<CallState>& state,
                          steady_clock::time_point limit_at, milliseconds limit,
                          const std::optional<steady_clock::time_point>& deadline) {
  QEventLoop loop;
  state->loop = &loop;
  onceBody once(body.value_or(QByteArray()));
  QNetworkReply* reply = nam.sendCustomRequest(req, method, &once);
  // Declared after once, so the reply is destroyed before the body it may still be reading.
  std::unique_ptr<QNetworkReply> owned(reply);
  state->reply = reply;

  QTimer limitTimer;
  limitTimer.setSingleShot(true);
  QTimer deadlineTimer;
  deadlineTimer.setSingleShot(true);
  auto remaining = [](steady_clock::time_point at) {
    auto left = std::chrono::duration_cast<milliseconds>(at - steady_clock::now());
    // A moment already past becomes 0, which fires as soon as the loop runs. With a 10 s limit and
    // 4 s spent on the first hop, the second gets about 6000 ms.
    return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
  };
  QObject::connect(&limitTimer, &QTimer::timeout, [&] { state->End(Stop::Timeout); });
  QObject::connect(&deadlineTimer, &QTimer::timeout, [&] { state->End(Stop::Deadline); });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  limitTimer.start(remaining(limit_at));
  if (deadline) deadlineTimer.start(remaining(*deadline));

  // A cancel or finish that came before exec() has had no running loop to quit; entering it then
  // would wait for a timer.
  if (state->stop == Stop::None && !reply->isFinished()) loop.exec();
  state->loop = nullptr;
  // Checked before the reply's own error, because abort() would otherwise show up as an ordinary
  // network failure and hide the real reason.
  if (state->stop != Stop::None) {
    reply->abort();
    return stopError(state->stop, limit);
  }

  QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const auto err = reply->error();
  if (err == QNetworkReply::ContentReSendError) {
    // Qt also rewinds the body for a 307 or 308 answer, which it then leaves to us: that answer
    // arrived and stands. Without any answer the connection closed before the reply.
    if (statusAttr.isValid()) {
      RawReply out;
      out.status = statusAttr.toInt();
      out.body = reply->readAll();
      QVariant loc = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
      // Location may be relative, so it is resolved against the URL just requested, not the first
      // one of the call.
      if (loc.isValid()) out.location = req.url().resolved(loc.toUrl());
      return out;
    }
    return networkError(Error::New("connection closed before the reply", &ErrTransport));
  }
  // Errors below 100 are the connection's own; with them the reply is not complete.
  const bool transportFailure = err != QNetworkReply::NoError && err < 100;
  // A connection lost after a 200 makes the body incomplete, so it is no success. After a 500 the
  // status already decides the outcome, and the reply is kept with whatever body arrived. HTTP
  // errors such as 404 have Qt codes of 100 or more and do not count as transport failures.
  if (!statusAttr.isValid() || (transportFailure && statusAttr.toInt() / 100 == 2)) {
    return networkError(Error::New(reply->errorString().toStdString(), &ErrTransport));
  }
  RawReply out;
  out.status = statusAttr.toInt();
  out.body = reply->readAll();
  if (out.status / 100 == 3) {
    QVariant loc = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (loc.isValid()) out.location = req.url().resolved(loc.toUrl());
  }
  return out;
}

}  // namespace

CallContext CallContext::WithTimeout(milliseconds d, ScopePtr scope) {
  // The deadline is a fixed moment counted from this call, so time spent before the request uses
  // it up, and calls that reuse the context share it.
  return CallContext{std::move(scope), steady_clock::now() + d};
}

std::string DefaultUserAgent() {
  return clilog::Format("quibo/%s (%s/%s)", version::Version, kOS, kArch);
}

std::string Client::userAgent() const { return UserAgent.empty() ? DefaultUserAgent() : UserAgent; }

Client New(std::string_view base_url, std::string access_token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  Client c;
  c.BaseURL = std::string(base_url);
  c.HTTPClient = HTTPTransport{};
  c.AccessToken = std::move(access_token);
  return c;
}

Result<void> Client::Do(const CallContext& ctx, std::string_view method, std::string_view path,
                        const std::optional<Result<std::string>>& json_body,
                        const Decoder& decode) const {
  if (BaseURL.empty()) return ErrEmptyBaseURL;
  std::optional<QByteArray> body;
  // Two layers: an absent value means a request without a body, while a present but failed Result
  // is a serialization error, returned before anything is sent.
  if (json_body) {
    if (!*json_body) return clilog::Errorf("marshal request body: %w", json_body->error());
    body = QByteArray::fromStdString(json_body->value());
  }
  return Do1(ctx, method, path, body, decode);
}

Result<void> Client::Do1(const CallContext& ctx, std::string_view method, std::string_view path,
                         const std::optional<QByteArray>& body, const Decoder& decode) const {
  auto url = BuildURL(BaseURL, path);
  if (!url) return url.error();
  const QByteArray verb = QByteArray::fromStdString(std::string(method));
  // The verb is written into the request line, where a space or line break would end it early.
  if (verb.isEmpty() || verb.contains(' ') || verb.contains('\r') || verb.contains('\n')) {
    return clilog::Errorf("build request: %w",
                          Error::New(clilog::Format("invalid method %q", std::string(method)),
                                     &ErrBuildRequest));
  }
  // Checked here so that an unsupported scheme or a missing host fails with a clear message before
  // any connection is tried.
  const QString scheme = url->scheme().toLower();
  if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url->host().isEmpty()) {
    return networkError(Error::New(
        clilog::Format("unsupported URL %q", url->toString().toStdString()), &ErrTransport));
  }

  const milliseconds limit = HTTPClient ? HTTPClient->Timeout : kRequestTimeout;
  // Computed once, before the redirect loop, so further hops do not extend the call.
  const auto limit_at = steady_clock::now() + limit;
  // A call that is already over returns without network traffic. If both conditions hold, the
  // cancel is the one reported.
  if (ctx.scope && ctx.scope->Cancelled()) return networkError(ErrCanceled);
  if (ctx.deadline && steady_clock::now() >= *ctx.deadline) return networkError(ErrDeadlineExceeded);

  auto state = std::make_shared<CallState>();
  Scope::HookID hook = 0;
  if (ctx.scope) hook = ctx.scope->OnCancel([state] { state->End(Stop::Canceled); });
  // Removes the hook on each way out of this function, including the returns inside the redirect
  // loop. An id of 0 stands for no hook.
  struct HookGuard {
    const ScopePtr& scope;
    Scope::HookID id;
    ~HookGuard() {
      if (scope && id != 0) scope->RemoveHook(id);
    }
  } guard{ctx.scope, hook};
  // Catches a cancel that arrived between the check above and the hook's registration.
  if (state->stop != Stop::None) return stopError(state->stop, limit);

  QNetworkAccessManager nam;
  // Redirects come back as plain replies, so the origin, verb and count rules below decide, not
  // Qt's.
  nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  QByteArray curVerb = verb;
  std::optional<QByteArray> curBody = body;
  QUrl target = *url;
  for (int hop = 0;; ++hop) {
    QNetworkRequest req(target);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Depends on the current body, so the header disappears once a redirect has turned the request
    // into a GET.
    if (curBody) req.setRawHeader("Content-Type", "application/json");
    req.setRawHeader("Accept", "application/json");
    req.setRawHeader("User-Agent", QByteArray::fromStdString(userAgent()));
    if (!AccessToken.empty()) {
      req.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(AccessToken));
    }

    // Each hop wraps the body in a fresh onceBody, so a 307 or 308 can deliberately send it again
    // to the new target.
    auto raw = exchange(nam, req, curVerb, curBody, state, limit_at, limit, ctx.deadline);
    if (!raw) return raw.error();

    const int status = raw->status;
    // Other 3xx codes, such as 304, are not followed and end as API errors below. The origin is
    // compared with the first URL of the call, not with the previous hop.
    const bool follows = status == 301 || status == 302 || status == 303 || status == 307 ||
                         status == 308;
    // Only a redirect to the same origin is followed: the bearer token goes nowhere else.
    if (follows && raw->location.isValid() && sameOrigin(*url, raw->location)) {
      // Hop 0 is the first request. Ten redirects are followed; when the eleventh request, hop 10,
      // is redirected too, 11 > 10 ends the call.
      if (hop + 1 > kMaxRedirects) {
        return networkError(Error::New(
            clilog::Format("stopped after %d redirects", kMaxRedirects), &ErrTransport));
      }
      // A POST answered with 302 goes on as a GET without a body, while 307 and 308 keep verb and
      // body. A 303 turns even HEAD into GET.
      if (status == 303 || ((status == 301 || status == 302) && curVerb != "GET" &&
                            curVerb != "HEAD")) {
        curVerb = "GET";
        curBody.reset();
      }
      target = raw->location;
      continue;
    }

    // A redirect to another origin, or one without a usable Location, also lands here and is
    // reported with its 3xx status.
    if (status < 200 || status > 299) {
      const auto& b = raw->body;
      ByteView view(reinterpret_cast<const std::uint8_t*>(b.constData()),
                    static_cast<std::size_t>(b.size()));
      return DecodeAPIError(status, std::string(path), view).AsError();
    }
    // Without a decoder the body is ignored and a 2xx status is enough.
    if (!decode) return {};
    // The view points into raw->body, which is destroyed on return, so a decoder must copy what it
    // wants to keep.
    return decode(ByteView(reinterpret_cast<const std::uint8_t*>(raw->body.constData()),
                           static_cast<std::size_t>(raw->body.size())));
  }
}

}  // namespace quibo::serverapi
