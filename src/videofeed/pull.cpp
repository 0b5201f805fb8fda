// The pull loop and its sessions, as state machines on the calling thread's event loop.

#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <memory>

#include "base/host_port.h"
#include "base/stdout_line.h"
#include "base/udp_socket.h"
#include "clilog/format.h"
#include "videofeed/videofeed.h"

namespace quibo::videofeed {
namespace {

using clilog::Errorf;
using clilog::Format;

// The rest of a longer datagram is lost, which does no harm as the payload is dropped anyway.
constexpr std::size_t kRTPBufferBytes = 2048;

// One RTSP session: bind the RTP port, dial, DESCRIBE, SETUP, PLAY, then keep-alives. done is
// called once, with the reason the session ended, or with no error when its scope was cancelled.
class pullSession {
 public:
  pullSession(const ScopePtr& scope, std::string addr, const PullPeriods& periods,
              PullStatus& status, const std::function<void()>& changed,
              std::function<void(Result<void>)> done)
      : scope_(scope),
        addr_(std::move(addr)),
        url_("rtsp://" + addr_ + "/stream"),
        periods_(periods),
        status_(status),
        changed_(changed),
        done_(std::move(done)) {}

  void Start() {
    // On an already cancelled scope the hook runs at once and finish() has called done before
    // OnCancel returns, hence the check that follows.
    cancelHook_ = scope_->OnCancel([this] { finish({}); });
    if (finished_) return;
    if (!udp_.bind(QHostAddress::LocalHost, 0)) {
      return finish(Errorf("bind rtp listener: %w", Error::New(udp_.errorString().toStdString())));
    }
    PrepareUDPSocket(udp_);
    QObject::connect(&udp_, &QUdpSocket::readyRead, &udp_, [this] { drainRTP(); });
    status_.rtpPort = udp_.localPort();

    std::string host, port;
    std::optional<std::uint16_t> p;
    if (SplitHostPort(addr_, host, port)) p = ParsePort(port);
    if (!p) return finish(Errorf("dial rtsp %s: %w", addr_, Error::New("missing or invalid port")));

    // While this timer is active the session counts as dialling: onSocketError relies on that to
    // word its error.
    dial_.setSingleShot(true);
    QObject::connect(&dial_, &QTimer::timeout, &dial_, [this] {
      finish(Errorf("dial rtsp %s: %w", addr_, Error::New("i/o timeout")));
    });
    // Runs from send() until the socket has no unsent bytes left; it does not time the wait for
    // the answer.
    write_.setSingleShot(true);
    QObject::connect(&write_, &QTimer::timeout, &write_, [this] {
      finish(wrap(Errorf("%s write: %w", pending_, Error::New("i/o timeout"))));
    });
    keep_.setInterval(periods_.keepalive);
    // A tick that finds a request still unanswered sends nothing, so keepalives counts answers and
    // not ticks.
    QObject::connect(&keep_, &QTimer::timeout, &keep_, [this] {
      send("OPTIONS", url_, {}, [this](const Headers&) {
        ++status_.keepalives;
        changed_();
      });
    });
    QObject::connect(&tcp_, &QTcpSocket::connected, &tcp_, [this] {
      dial_.stop();
      describe();
    });
    QObject::connect(&tcp_, &QTcpSocket::readyRead, &tcp_, [this] { onReadyRead(); });
    QObject::connect(&tcp_, &QTcpSocket::bytesWritten, &tcp_, [this] {
      if (tcp_.bytesToWrite() == 0) write_.stop();
    });
    QObject::connect(&tcp_, &QTcpSocket::errorOccurred, &tcp_,
                     [this](QAbstractSocket::SocketError e) { onSocketError(e); });
    dial_.start(periods_.dialTimeout);
    tcp_.connectToHost(QString::fromStdString(host), *p);
  }

  ~pullSession() {
    // The hook holds a bare this, so it must be gone before the object is. The signals are cut
    // before abort(), which would otherwise call back into a session being destroyed.
    scope_->RemoveHook(cancelHook_);
    QObject::disconnect(&tcp_, nullptr, nullptr, nullptr);
    tcp_.abort();
  }

 private:
  void describe() {
    // Each answer's handler sends the next request, so DESCRIBE, SETUP and PLAY never overlap. The
    // SDP is not used: SETUP asks for a fixed stream path.
    send("DESCRIBE", url_, {"Accept: application/sdp"}, [this](const Headers&) { setup(); });
  }

  void setup() {
    const int port = udp_.localPort();
    // Port 50000 gives client_port=50000-50001; only the first of the pair is bound here.
    send("SETUP", url_ + "/streamid=0",
         {Format("Transport: RTP/AVP;unicast;client_port=%d-%d", port, port + 1)},
         [this](const Headers& h) {
           // The RTP must come to our UDP port: an interleaved answer would fill the RTSP
           // connection nobody reads.
           auto t = h.find("transport");
           std::string lower = t == h.end() ? std::string() : t->second;
           // Only the copy is lower-cased for the searches; the errors quote the header as the
           // server sent it.
           for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
           if (lower.find("interleaved") != std::string::npos) {
             return finish(Errorf("SETUP: server chose interleaved transport %q, not UDP", t->second));
           }
           if (lower.find("client_port=") == std::string::npos) {
             return finish(Errorf("SETUP: transport %q names no client_port",
                                  t == h.end() ? std::string() : t->second));
           }
           auto s = h.find("session");
           session_ = s == h.end() ? std::string() : s->second;
           play();
         });
  }

  void play() {
    std::vector<std::string> extra;
    if (!session_.empty()) extra.push_back("Session: " + session_);
    send("PLAY", url_, extra, [this](const Headers&) {
      WriteStdoutLine(Format("[videofeed] PLAY ok — RTP → 127.0.0.1:%d (session=%q)",
                             udp_.localPort(), session_));
      ++status_.sessions;
      status_.lastError.clear();
      changed_();
      // Started only once PLAY is answered; wrap() uses the running timer to tell a keep-alive
      // failure from one during set-up.
      keep_.start();
    });
  }

  // Sends one request and keeps its name in pending_ until the answer arrives; an empty pending_
  // means that the connection is free for the next. onAnswer runs only for a 200 answer, as any
  // other ends the session.
  void send(const std::string& method, const std::string& url,
            const std::vector<std::string>& extra, std::function<void(const Headers&)> onAnswer) {
    if (finished_) return;
    if (!pending_.empty()) return;  // a keep-alive while one is still unanswered waits its turn
    std::string req = Format("%s %s RTSP/1.0\r\nCSeq: %d\r\n", method, url, ++cseq_);
    for (const auto& h : extra) req += h + "\r\n";
    req += "\r\n";
    pending_ = method;
    onAnswer_ = std::move(onAnswer);
    if (tcp_.write(req.data(), static_cast<qint64>(req.size())) != static_cast<qint64>(req.size())) {
      return finish(wrap(Errorf("%s write: %w", method, Error::New(tcp_.errorString().toStdString()))));
    }
    write_.start(periods_.writeTimeout);
  }

  // Errors of the keep-alive exchange say so.
  Error wrap(const Error& e) const { return pending_ == "OPTIONS" && keep_.isActive() ? Errorf("keepalive: %w", e) : e; }

  void onReadyRead() {
    const QByteArray b = tcp_.readAll();
    reader_.Append(std::string_view(b.constData(), static_cast<std::size_t>(b.size())));
    // One read may complete several responses or none, so the loop goes on until the reader needs
    // more bytes. A handler may end the session, which is why finished_ is tested each time round.
    while (!finished_) {
      auto r = readResponse(reader_);
      // pending_ is still set at this point, so wrap() can recognise a failed keep-alive.
      if (!r) return finish(wrap(r.error()));
      if (!*r) return;
      if (pending_.empty()) continue;  // nothing asked: ignored
      // Cleared before the handler runs, because the handler usually sends the next request and
      // send() returns early while one is pending.
      pending_.clear();
      // Moved out first, since send() assigns a new onAnswer_ while this handler is still running.
      auto cb = std::move(onAnswer_);
      cb(**r);
    }
  }

  void onSocketError(QAbstractSocket::SocketError e) {
    const Error cause = Error::New(e == QAbstractSocket::RemoteHostClosedError
                                       ? std::string("EOF")
                                       : tcp_.errorString().toStdString());
    if (dial_.isActive()) return finish(Errorf("dial rtsp %s: %w", addr_, cause));
    // The reader's state tells how far the response had got: inside a body, inside the headers, or
    // before either.
    const char* where = reader_.BodyPending() ? "discard body: %w"
                        : reader_.InHead()    ? "read header: %w"
                                              : "read status: %w";
    finish(wrap(Errorf(where, cause)));
  }

  // Read once on every readyRead, then while more is pending; the datagrams are dropped.
  void drainRTP() {
    char buf[kRTPBufferBytes];
    do {
      const qint64 n = udp_.readDatagram(buf, sizeof buf);
      if (n < 0) break;
      ++status_.rtpPackets;
      status_.rtpBytes += static_cast<std::uint64_t>(n);
    } while (udp_.hasPendingDatagrams());
    // Reported once per batch, not once per datagram.
    changed_();
  }

  // Ends the session once; later calls return at the first line. finished_ is set before anything
  // is closed, and the signals are cut before abort(), so closing cannot report a second reason.
  void finish(Result<void> r) {
    if (finished_) return;
    finished_ = true;
    dial_.stop();
    write_.stop();
    keep_.stop();
    udp_.close();
    QObject::disconnect(&tcp_, nullptr, nullptr, nullptr);
    tcp_.abort();
    status_.rtpPort = 0;
    changed_();
    // A cancel wins over whatever error came with it, so stopping the pull is not reported as a
    // failure.
    if (scope_->Cancelled()) r = {};
    auto done = std::move(done_);
    done(std::move(r));
  }

  ScopePtr scope_;
  Scope::HookID cancelHook_ = 0;
  std::string addr_;
  std::string url_;
  // This and the next two refer to members of the puller, which must outlive the session.
  const PullPeriods& periods_;
  PullStatus& status_;
  const std::function<void()>& changed_;
  std::function<void(Result<void>)> done_;
  QUdpSocket udp_;
  QTcpSocket tcp_;
  QTimer dial_, write_, keep_;
  rtsp::MessageReader reader_{false};
  int cseq_ = 0;
  std::string pending_;
  std::function<void(const Headers&)> onAnswer_;
  std::string session_;
  bool finished_ = false;
};

// Runs one session after another until the scope is cancelled, with status_ shared by them all so
// that its counts add up across reconnects.
class puller {
 public:
  puller(const ScopePtr& scope, std::string addr, PullOptions opts)
      : scope_(scope), addr_(std::move(addr)), opts_(std::move(opts)) {
    changed_ = [this] {
      if (opts_.onStatus) opts_.onStatus(status_);
    };
    wait_.setSingleShot(true);
    QObject::connect(&wait_, &QTimer::timeout, &wait_, [this] {
      // Doubled after the wait and not before it, so with the defaults successive failures print
      // 1, 2, 4, 8 and then 15 s, as 16 is cut to the maximum.
      backoff_ = std::min(2 * backoff_, opts_.periods.maxBackoff);
      next();
    });
    scope_->Own(&wait_);
    backoff_ = opts_.periods.firstBackoff;
  }

  void Run() {
    WriteStdoutLine(Format("[videofeed] pulling RTSP from %s (UDP transport)", addr_));
    next();
    RunUntilCancelled(scope_);
    // A cancel during a back-off wait leaves waiting_ true, and this line is then not printed.
    if (!waiting_) WriteStdoutLine("[videofeed] shutting down");
  }

 private:
  void next() {
    waiting_ = false;
    if (scope_->Cancelled()) return;
    // Called from a timer's turn, when the old session's callback has returned and it can be
    // deleted.
    ended_.reset();
    // Stored before Start(), which can fail at once and call sessionDone(), and that moves
    // session_ into ended_.
    session_ = std::make_unique<pullSession>(scope_, addr_, opts_.periods, status_, changed_,
                                             [this](Result<void> r) { sessionDone(std::move(r)); });
    session_->Start();
  }

  void sessionDone(Result<void> r) {
    // The session is inside its own callback: it is deleted at the next turn.
    ended_ = std::move(session_);
    if (scope_->Cancelled()) return;
    if (r) {
      backoff_ = opts_.periods.firstBackoff;
      QTimer::singleShot(0, &wait_, [this] { next(); });
      return;
    }
    WriteStdoutLine(Format("[videofeed] session ended: %v; retrying in %v", r.error(), backoff_));
    status_.lastError = r.error().Message();
    changed_();
    waiting_ = true;
    // The line above prints the undivided back-off: 2 s with a divisor of 100 waits 20 ms. A
    // divisor below 1 counts as 1.
    wait_.start(backoff_ / std::max(1, opts_.periods.backoffDivisor));
  }

  ScopePtr scope_;
  std::string addr_;
  PullOptions opts_;
  PullStatus status_;
  std::function<void()> changed_;
  QTimer wait_;
  std::chrono::milliseconds backoff_{1000};
  bool waiting_ = false;
  // Declared after the status, options and callback that the sessions refer to, so both sessions
  // are destroyed before those.
  std::unique_ptr<pullSession> session_;
  std::unique_ptr<pullSession> ended_;
};

}  // namespace

// Blocks in the puller's event loop until the cancel; session failures become retries and never
// reach the caller.
Result<void> Pull(const ScopePtr& scope, const std::string& rtspAddr, PullOptions opts) {
  puller p(scope, rtspAddr, std::move(opts));
  p.Run();
  return {};
}

}  // namespace quibo::videofeed
