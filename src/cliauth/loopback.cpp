/*
 * Serves the browser's callback from a Qt event loop on a separate thread. StartLoopbackListener
 * starts that thread, which builds the Listener on its own stack and reports the port through a
 * promise; the sockets, timers and connection table are then touched by that thread alone. A
 * connection is buffered until ParseRequest settles it, answered once and closed. Results cross to
 * the caller through a queue with one place, and Stop posts a shutdown to the listener and joins
 * the thread.
 */
#include "cliauth/loopback.h"

#include <future>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <string>
#include <utility>

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "cliauth/pages.h"
#include "httpsec/httpsec.h"

namespace quibo::cliauth {

namespace {

// Lives on the listener's thread: the server socket, its connections and their header timers.
class Listener : public QObject {
 public:
  Listener(const ListenerOptions& opts, httpsec::Handler<Request> handler,
           std::function<void(LoopbackResult)> offer, QEventLoop* loop)
      : opts_(opts), handler_(std::move(handler)), offer_(std::move(offer)), loop_(loop) {}

  ~Listener() override {
    // Sockets go before the members their signal handlers use.
    std::vector<QTcpSocket*> open;
    for (const auto& [s, c] : conns_) open.push_back(s);
    for (QTcpSocket* s : open) {
      // Otherwise deleting s would run the destroyed handler, which erases from conns_ and may
      // quit the loop.
      s->disconnect(this);
      delete s;
    }
  }

  Result<int> Listen() {
    server_ = new QTcpServer(this);
    // LocalHost is the IPv4 loopback address, matching the one CallbackURL writes.
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
      return Error::New(std::string(ErrLoopbackBind.text) + ": " +
                            server_->errorString().toStdString(),
                        &ErrLoopbackBind);
    }
    connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
    connect(server_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
      if (stopping_) return;
      LoopbackResult r;
      r.Err = Error::New(std::string(ErrLoopbackServe.text) + ": " +
                             server_->errorString().toStdString(),
                         &ErrLoopbackServe);
      // Without this result the caller would learn nothing and wait for its own deadline or
      // cancellation.
      offer_(std::move(r));
      server_->close();
    });
    return static_cast<int>(server_->serverPort());
  }

  // Closes the port, drops connections that have not sent a whole request, and lets answers
  // already written drain for up to ShutdownGrace.
  void Shutdown() {
    // Set first: from now on accept() turns newcomers away, and the destroyed handler of the last
    // connection quits the loop.
    stopping_ = true;
    server_->close();
    std::vector<QTcpSocket*> idle;
    for (const auto& [s, c] : conns_) {
      if (!c->answered) idle.push_back(s);
    }
    for (QTcpSocket* s : idle) drop(s);
    // Sockets just dropped are still in conns_, because deleteLater acts only once control is back
    // in the event loop. So this is true only when there were no connections at all; otherwise the
    // last destroyed handler or the timer below ends the loop.
    if (conns_.empty()) {
      loop_->quit();
      return;
    }
    QTimer::singleShot(opts_.ShutdownGrace, this, [this] {
      std::vector<QTcpSocket*> left;
      for (const auto& [s, c] : conns_) left.push_back(s);
      for (QTcpSocket* s : left) drop(s);
      loop_->quit();
    });
  }

 private:
  struct Conn {
    QByteArray buf;
    bool answered = false;
    QTimer* header_timer = nullptr;  // a child of the socket
  };

  void accept() {
    while (server_->hasPendingConnections()) {
      QTcpSocket* s = server_->nextPendingConnection();
      s->setParent(this);
      // Sockets refused here never enter conns_, so they neither count towards the limit nor hold
      // up a shutdown.
      if (stopping_ || conns_.size() >= opts_.MaxConnections) {
        drop(s);
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->header_timer = new QTimer(s);
      c->header_timer->setSingleShot(true);
      connect(c->header_timer, &QTimer::timeout, this, [this, s] { drop(s); });
      // Started once and not restarted by later data, so sending the head in small pieces gains no
      // extra time.
      c->header_timer->start(opts_.HeaderTimeout);
      conns_.emplace(s, std::move(c));
      // The one place where an entry leaves conns_: a socket that is closing or aborted counts
      // towards MaxConnections until it is destroyed.
      connect(s, &QObject::destroyed, this, [this, s] {
        conns_.erase(s);
        if (stopping_ && conns_.empty()) loop_->quit();
      });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
    }
  }

  // Deletion is deferred because this can run inside a signal of the socket's own child, the
  // header timer.
  void drop(QTcpSocket* s) {
    s->abort();
    s->deleteLater();
  }

  void read(QTcpSocket* s) {
    auto it = conns_.find(s);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (c.answered) {
      s->readAll();  // anything after the head is not read
      return;
    }
    // A head may arrive in pieces, so the whole buffer is parsed again after each one.
    c.buf += s->readAll();
    ParseResult p = ParseRequest(ByteView(reinterpret_cast<const std::uint8_t*>(c.buf.constData()),
                                          static_cast<std::size_t>(c.buf.size())));
    if (p.Status == ParseStatus::Incomplete) return;
    httpsec::Response w;
    bool head_only = false;
    if (p.Status == ParseStatus::Complete) {
      head_only = p.Req.Method == "HEAD";
      handler_(p.Req, w);
    } else {
      // This answer bypasses the router and its middleware, so the headers are set here. It also
      // offers no result, and the sign-in keeps waiting.
      httpsec::SetSecurityHeaders(w);
      w.Status = p.ErrorStatus;
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.Body = std::to_string(p.ErrorStatus) + " " + std::string(StatusText(p.ErrorStatus)) +
               ": " + p.Reason + "\n";
    }
    c.buf.clear();
    c.buf.squeeze();
    // Shutdown now lets this connection drain instead of dropping it, and later input is
    // discarded.
    c.answered = true;
    c.header_timer->stop();
    std::string bytes = SerializeResponse(w, head_only);
    s->write(bytes.data(), static_cast<qint64>(bytes.size()));
    // Unlike the abort in drop, this sends what is still queued before closing.
    s->disconnectFromHost();
  }

  ListenerOptions opts_;
  httpsec::Handler<Request> handler_;
  std::function<void(LoopbackResult)> offer_;
  QEventLoop* loop_;
  QTcpServer* server_ = nullptr;
  std::map<QTcpSocket*, std::unique_ptr<Conn>> conns_;
  bool stopping_ = false;
};

}  // namespace

// Used by the caller's thread and, through a plain pointer, by the listener's thread, so it must
// outlive that thread; the destructor's Stop sees to this.
struct LoopbackServer::Impl {
  ListenerOptions opts;
  BoundedQueue<LoopbackResult> results{1};
  int port = 0;
  std::unique_ptr<QThread> thread;
  Listener* listener = nullptr;  // lives on thread; set before the start is reported
  std::once_flag stop_once;
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { Stop(); }

int LoopbackServer::Port() const { return impl_->port; }

BoundedQueue<LoopbackResult>& LoopbackServer::Results() { return impl_->results; }

void LoopbackServer::Stop() {
  std::call_once(impl_->stop_once, [this] {
    Listener* l = impl_->listener;
    // Queued, so that Shutdown runs on the thread that owns the sockets. The pointer still holds
    // here, because the listener lives until its loop ends and only a shutdown ends it.
    if (l) QMetaObject::invokeMethod(l, [l] { l->Shutdown(); }, Qt::QueuedConnection);
    impl_->thread->wait();
  });
}

Result<std::unique_ptr<LoopbackServer>> StartLoopbackListener(const std::string& expected_state,
                                                              const ListenerOptions& opts) {
  if (expected_state.empty()) return Error(ErrEmptyExpectedState);
  auto impl = std::make_unique<LoopbackServer::Impl>();
  impl->opts = opts;
  LoopbackServer::Impl* state = impl.get();
  std::promise<Result<int>> started;
  std::future<Result<int>> ready = started.get_future();
  impl->thread.reset(QThread::create([state, expected_state, &started] {
    QEventLoop loop;
    BoundedQueue<LoopbackResult>* results = &state->results;
    Listener listener(state->opts,
                      CallbackRouter(expected_state,
                                     [results](LoopbackResult r) { results->TryPush(std::move(r)); }),
                      [results](LoopbackResult r) { results->TryPush(std::move(r)); }, &loop);
    Result<int> port = listener.Listen();
    bool ok = port.has_value();
    // Written before set_value, so that the caller's thread is sure to see it once ready.get()
    // returns.
    if (ok) state->listener = &listener;
    started.set_value(std::move(port));  // `started` may be gone after this line
    if (ok) loop.exec();
  }));
  impl->thread->setObjectName("cliauth-loopback");
  impl->thread->start();
  Result<int> port = ready.get();
  if (!port) {
    // The thread has reported but may still be unwinding, and a QThread must not be destroyed
    // while it runs.
    impl->thread->wait();
    return port.error();
  }
  impl->port = *port;
  return std::make_unique<LoopbackServer>(std::move(impl));
}

}  // namespace quibo::cliauth
