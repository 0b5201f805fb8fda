#include "support/fake_cloud_api.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace quibo::testsupport {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which a byte above 127
           // can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

QByteArray head(const FakeHTTPReply& r) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) {
    out += QByteArray::fromStdString(k) + ": " + QByteArray::fromStdString(v) + "\r\n";
  }
  // This is the full body length in Trickle mode too, so the client knows more is coming after the
  // first pieces.
  out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

// One connection's read state; lives on the server thread.
struct Conn {
  QByteArray buf;
  bool answered = false;
};

// Parses one request out of buf. 0: need more bytes; an HTTP status: refuse with it; 200: done.
int parseRequest(const QByteArray& buf, FakeHTTPRequest& req) {
  qsizetype end = buf.indexOf("\r\n\r\n");
  // Without a blank line the head is still incomplete, so more bytes are awaited, but only up to
  // the limit.
  if (end < 0) return buf.size() > FakeCloudAPI::kMaxHeaderBytes ? 431 : 0;
  if (end > FakeCloudAPI::kMaxHeaderBytes) return 431;
  const std::string headText = buf.left(end).toStdString();
  std::size_t lineEnd = headText.find("\r\n");
  std::string requestLine = headText.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  // The target is whatever lies between the first and the last space. "GET /a?b=1 HTTP/1.1" gives
  // method "GET", target "/a?b=1", path "/a" and query "b=1"; a line with a single space makes sp1
  // equal sp2 and is refused with 400.
  std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return 400;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  req.headers.clear();
  std::size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
  while (pos < headText.size()) {
    std::size_t next = headText.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no line end of its own.
    if (next == std::string::npos) next = headText.size();
    std::string line = headText.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return 400;
    req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    pos = next + 2;
  }
  // Bodies are measured by Content-Length alone; a chunked one cannot be decoded here.
  if (auto te = req.Header("Transfer-Encoding"); te && !equalFold(*te, "identity")) return 501;
  long long length = 0;
  if (auto cl = req.Header("Content-Length")) {
    const std::string& text = *cl;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The number must fill the whole value: "12x", an empty value and "-1" all give 400.
    if (ec != std::errc() || ptr != text.data() + text.size() || length < 0) return 400;
    if (length > FakeCloudAPI::kMaxBodyBytes) return 413;
  }
  // The 4 skips the blank line's bytes. With end at 100 and a length of 20, parsing waits until
  // 124 bytes are buffered; bytes beyond those are ignored.
  if (buf.size() - (end + 4) < length) return 0;
  req.body = buf.mid(end + 4, static_cast<qsizetype>(length));
  return 200;
}

}  // namespace

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> FakeHTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

FakeHTTPReply FakeHTTPReply::JSON(int status, QByteArray body) {
  FakeHTTPReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeHTTPReply FakeHTTPReply::Text(int status, QByteArray body) {
  FakeHTTPReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

FakeHTTPReply FakeHTTPReply::Redirect(int status, const std::string& location) {
  FakeHTTPReply r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

FakeHTTPReply FakeHTTPReply::Hang() {
  FakeHTTPReply r;
  r.mode = Mode::Hang;
  return r;
}

FakeHTTPReply FakeHTTPReply::Close() {
  FakeHTTPReply r;
  r.mode = Mode::Close;
  return r;
}

FakeHTTPReply FakeHTTPReply::Drop() {
  FakeHTTPReply r;
  r.mode = Mode::Drop;
  return r;
}

FakeHTTPReply FakeHTTPReply::Trickle(int status, QByteArray body, int chunk,
                                     std::chrono::milliseconds interval) {
  FakeHTTPReply r = JSON(status, std::move(body));
  r.mode = Mode::Trickle;
  // A chunk of zero would never advance through the body, so at least one byte goes out per tick.
  r.trickle_chunk = std::max(1, chunk);
  r.trickle_interval = interval;
  return r;
}

FakeCloudAPI::FakeCloudAPI(quint16 port) {
  runOnServer([this, port] {
    server_ = new QTcpServer(ctx_);
    if (!server_->listen(QHostAddress(QHostAddress::LocalHost), port)) {
      qWarning("fake cloud api: listen failed: %s", qPrintable(server_->errorString()));
      return;
    }
    // Read back from the server because port 0 lets the system choose; Return later listens on
    // this same number.
    port_ = server_->serverPort();
    QObject::connect(server_, &QTcpServer::newConnection, ctx_, [this] { onConnection(); });
  });
}

FakeCloudAPI::~FakeCloudAPI() { Stop(); }

// Closes the listening socket and cuts the open connections, but keeps the server object and port_
// so that Return can resume. The connections are found as children of ctx_, where onConnection
// puts them.
void FakeCloudAPI::Refuse() {
  runOnServer([this] {
    if (!server_) return;
    server_->close();
    for (QTcpSocket* s : ctx_->findChildren<QTcpSocket*>()) s->abort();
  });
}

bool FakeCloudAPI::Return() {
  bool ok = false;
  runOnServer([this, &ok] {
    if (!server_) return;
    // Already listening counts as success; otherwise this fails if another program has taken the
    // port meanwhile.
    ok = server_->isListening() || server_->listen(QHostAddress(QHostAddress::LocalHost), port_);
  });
  return ok;
}

void FakeCloudAPI::Stop() {
  server_thread_.Stop([this] { server_ = nullptr; });
  ctx_ = nullptr;
}

std::string FakeCloudAPI::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The key is method and path without the query, so a reply for "GET /x" also answers "/x?a=1".
// Setting the same key again replaces the reply.
void FakeCloudAPI::SetReply(const std::string& method, const std::string& path,
                            FakeHTTPReply reply) {
  std::lock_guard lock(mu_);
  table_[method + " " + path] = std::move(reply);
}

void FakeCloudAPI::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeCloudAPI::SetReplyDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

std::vector<FakeHTTPRequest> FakeCloudAPI::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeCloudAPI::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeCloudAPI::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Events are processed while waiting so that a client living on the calling thread can go on
// sending. The count is of requests currently logged, so ClearRequests starts it again from zero.
bool FakeCloudAPI::WaitForRequests(std::size_t n, int timeout_ms) const {
  QDeadlineTimer deadline(timeout_ms);
  while (RequestCount() < n) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

FakeHTTPReply FakeCloudAPI::answer(const FakeHTTPRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Copied so that the handler runs without the lock and may itself call methods that take it.
    // The request is logged first, so it shows up even if its reply is never sent.
    handler = handler_;
  }
  if (handler) {
    if (auto r = handler(req)) return *r;
  }
  std::lock_guard lock(mu_);
  auto it = table_.find(req.method + " " + req.path);
  if (it != table_.end()) return it->second;
  return FakeHTTPReply::JSON(404, R"({"error":{"code":"not_found","message":"no route"}})");
}

void FakeCloudAPI::onConnection() {
  // One newConnection signal may stand for several waiting connections, so the queue is emptied.
  while (server_ != nullptr && server_->hasPendingConnections()) {
    QTcpSocket* sock = server_->nextPendingConnection();
    sock->setParent(ctx_);
    ++open_;
    auto conn = std::make_shared<Conn>();
    QObject::connect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
    // Counted down when the socket object is destroyed, which is later than the disconnect because
    // of deleteLater.
    QObject::connect(sock, &QObject::destroyed, [this] { --open_; });
    QObject::connect(sock, &QTcpSocket::readyRead, sock, [this, sock, conn] {
      conn->buf += sock->readAll();
      // Later bytes are still read from the socket but never start a second request.
      if (conn->answered) return;
      FakeHTTPRequest req;
      int parsed = parseRequest(conn->buf, req);
      if (parsed == 0) return;
      conn->answered = true;
      if (parsed != 200) {
        // A request refused by the parser does not reach answer, so it is not logged.
        // disconnectFromHost sends what was written before it closes.
        sock->write(head(FakeHTTPReply::Text(parsed, {})));
        sock->disconnectFromHost();
        return;
      }
      FakeHTTPReply reply = answer(req);
      std::chrono::milliseconds delay = reply.delay;
      // A reply's own positive delay wins over the general one: 0 with a delay_ of 500 ms waits
      // 500 ms, while 200 ms stays 200 ms.
      if (delay.count() <= 0) {
        std::lock_guard lock(mu_);
        delay = delay_;
      }
      if (delay.count() <= 0) {
        deliver(sock, reply);
        return;
      }
      QPointer<QTcpSocket> guarded(sock);
      // With sock as its context, the timer's call is dropped if the client leaves and the socket
      // is deleted first.
      QTimer::singleShot(delay, sock, [this, guarded, reply] {
        if (guarded) deliver(guarded, reply);
      });
    });
  }
}

// Hang leaves the connection open and silent, Close aborts it at once, and Drop shuts it down in
// order without sending a byte.
void FakeCloudAPI::deliver(QTcpSocket* sock, const FakeHTTPReply& reply) {
  switch (reply.mode) {
    case FakeHTTPReply::Mode::Hang:
      return;
    case FakeHTTPReply::Mode::Close:
      sock->abort();
      return;
    case FakeHTTPReply::Mode::Drop:
      sock->disconnectFromHost();
      return;
    case FakeHTTPReply::Mode::Normal:
      sock->write(head(reply) + reply.body);
      sock->disconnectFromHost();
      return;
    case FakeHTTPReply::Mode::Trickle: {
      sock->write(head(reply));
      // Owned by the socket, so a client that leaves early takes the timer with it.
      auto* timer = new QTimer(sock);
      auto sent = std::make_shared<qsizetype>(0);
      QObject::connect(timer, &QTimer::timeout, sock, [sock, timer, sent, reply] {
        // A body of 10 bytes with a chunk of 4 goes out as 4, 4 and 2, and the third tick closes
        // the connection. An empty body closes on the first tick.
        QByteArray piece = reply.body.mid(*sent, reply.trickle_chunk);
        *sent += piece.size();
        sock->write(piece);
        if (*sent >= reply.body.size()) {
          timer->stop();
          sock->disconnectFromHost();
        }
      });
      timer->start(static_cast<int>(reply.trickle_interval.count()));
      return;
    }
  }
}

}  // namespace quibo::testsupport
