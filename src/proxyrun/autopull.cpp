/*
 * Pulls a camera's RTSP stream and brings its RTP to a local tunnel port, one session at a time.
 * DESCRIBE, SETUP and PLAY follow each other, each sent from the handler of the reply before it;
 * OPTIONS then keeps the session alive. Failures meet in endSession, which drops the session and
 * starts the wait timer, whose tick opens the next one. While the GCS tunnel is active no session
 * is opened and a playing one is ended. The RTP tunnel's port is remembered across sessions, so
 * that a new session can use it again.
 */
#include "proxyrun/autopull.h"

#include <QHostAddress>
#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/host_port.h"
#include "base/log_safe.h"
#include "base/socket_error.h"
#include "base/udp_socket.h"
#include "clilog/clilog.h"
#include "clilog/format.h"

namespace quibo::proxyrun {

// State of one RTSP connection, built afresh for each try so that no parser state, CSeq or
// credentials carry over. Its timers also serve as context objects for the socket's handlers,
// which ties those handlers to the session's life.
struct AutoPull::Session {
  std::unique_ptr<QTcpSocket> conn;
  RTSPStreamReader reader;
  std::unique_ptr<QUdpSocket> inject;  // interleaved: frames to the RTP tunnel's socket
  QPointer<QUdpSocket> rtpSock;        // owned by the RTP tunnel
  int rtpPort = 0;
  std::string base;
  std::string sessionID;  // the whole value of the Session header
  int cseq = 0;
  // Set by the first 401; from then on each request carries an Authorization header.
  std::optional<rtspAuthState> auth;
  struct Pending {
    std::string method, url;
    std::vector<std::string> extra;
    // 1 for a first sending, 2 for the repeat with credentials; a 401 to the repeat ends the
    // session.
    int attempt = 1;
    std::function<void(const RTSPReply&)> ok;
  };
  // The one request awaiting its reply. A reply that comes while this is empty is dropped.
  std::optional<Pending> pending;
  bool interleaved = false;
  bool playing = false;
  QTimer dial, keepalive, poll, readDeadline, replyDeadline;
};

namespace {

// A reply's id part, for the requests' Session header (the time-out parameter stays out).
std::string sessionToken(const std::string& v) { return v.substr(0, v.find(';')); }

// The announced session time-out in seconds: the "timeout=" parameter of a Session value.
std::optional<long long> sessionTimeout(const std::string& v) {
  // For "A1; Timeout=60" the scan starts at the semicolon, skips the blank, compares without
  // regard to case and returns 60. A value with no semicolon gives nothing.
  std::size_t at = v.find(';');
  while (at != std::string::npos) {
    std::size_t next = v.find(';', at + 1);
    std::string_view part(v.data() + at + 1, (next == std::string::npos ? v.size() : next) - at - 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    constexpr std::string_view key = "timeout=";
    if (part.size() > key.size() &&
        std::equal(key.begin(), key.end(), part.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      long long secs = 0;
      std::size_t i = key.size();
      for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        // Capped at every digit, so a long run of digits cannot overflow: at most 1,000,000,000 *
        // 10 + 9 is computed.
        secs = std::min(secs * 10 + (part[i] - '0'), 1'000'000'000LL);
      }
      // With no digit after the equals sign the search goes on to the next parameter.
      if (i > key.size()) return secs;
    }
    at = next;
  }
  return std::nullopt;
}

// Closes after what is written has left (a TEARDOWN), at most 5 s later; deletes itself.
void closeAfterWrite(std::unique_ptr<QTcpSocket>& p) {
  if (!p) return;
  // From here the socket owns itself: each path below ends in deleteLater.
  QTcpSocket* s = p.release();
  // Cuts the session's handlers first, so that the coming disconnect is not reported as a read
  // error.
  QObject::disconnect(s, nullptr, nullptr, nullptr);
  if (s->state() != QAbstractSocket::ConnectedState) {
    s->abort();
    s->deleteLater();
    return;
  }
  QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
  // The socket is the timer's context, so a socket deleted earlier takes this fallback with it.
  QTimer::singleShot(5000, s, [s] {
    s->abort();
    s->deleteLater();
  });
  s->disconnectFromHost();
}

// Drops a socket at once, discarding unsent data. The handlers go before abort, whose signals
// would otherwise come back into the session, and deletion is deferred because the caller may be
// inside one of the socket's own signals.
void dispose(std::unique_ptr<QTcpSocket>& s) {
  if (!s) return;
  QObject::disconnect(s.get(), nullptr, nullptr, nullptr);
  s->abort();
  s.release()->deleteLater();
}

}  // namespace

// Half the announced time-out, at least 1 s and at most max. With max 30 s, timeout=20 gives 20 *
// 500 ms = 10 s, timeout=1 is raised from 500 ms to 1 s, and timeout=90 is cut from 45 s to 30 s.
// No time-out gives max.
milliseconds keepalivePeriod(const std::string& session, milliseconds max) {
  const auto secs = sessionTimeout(session);
  if (!secs) return max;
  milliseconds half(*secs * 500);
  return std::min(std::max(half, milliseconds(1000)), max);
}

AutoPull::AutoPull(AutoPullOptions opts, AutoPullPeriods periods, AutoPullEnv env)
    : opts_(std::move(opts)), periods_(periods), env_(std::move(env)), backoff_(periods_.backoffBase) {
  wait_.setSingleShot(true);
  wait_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&wait_, &QTimer::timeout, &wait_, [this] { tick(); });
}

AutoPull::~AutoPull() {
  // Set first, so that endSession releases the session without starting another wait.
  stopped_ = true;
  alive_.reset();
  endSession(std::nullopt);
}

bool AutoPull::playing() const { return session_ && session_->playing; }
int AutoPull::rtpPort() const { return session_ ? session_->rtpPort : 0; }
Qt::TimerType AutoPull::keepaliveTimerType() const {
  return session_ ? session_->keepalive.timerType() : Qt::CoarseTimer;
}
milliseconds AutoPull::keepaliveInterval() const {
  return session_ && session_->keepalive.isActive() ? milliseconds(session_->keepalive.interval())
                                                    : milliseconds(0);
}

void AutoPull::Start() {
  // The cancel callback may run after this object is gone; the expired guard makes it return
  // before it touches a member.
  std::weak_ptr<bool> guard = alive_;
  env_.generation->OnCancel([this, guard] {
    if (guard.expired()) return;
    stopped_ = true;
    wait_.stop();
    endSession(std::nullopt);
  });
  backoff_ = periods_.backoffBase;
  tick();
}

void AutoPull::tick() {
  // An existing session blocks a second one, so a late tick does no harm to it.
  if (stopped_ || env_.generation->Cancelled() || session_) return;
  if (env_.gcsTunnelActive && env_.gcsTunnelActive()) {
    // The first failure after standing down waits the base delay again, not one grown by earlier
    // failures.
    backoff_ = periods_.backoffBase;
    wait_.start(periods_.standDownPoll);
    return;
  }
  runSession();
}

// Settles the RTP port first, since SETUP announces it, then starts the TCP connection and
// returns; the rest happens in socket and timer handlers. After any endSession here session_ is
// empty, so the method must return at once.
void AutoPull::runSession() {
  ++sessions_;
  session_ = std::make_unique<Session>();
  Session& s = *session_;
  s.interleaved = opts_.transport == "tcp";
  s.base = "rtsp://" + opts_.droneRTSP + (opts_.path.empty() ? "/stream" : opts_.path);

  // The RTP port: the generation's tunnel (or one still open for a fixed port) is used again,
  // else a new socket asks for a new one.
  const int reuse = opts_.rtpPort > 0 ? opts_.rtpPort : tunnelPort_;
  if (reuse > 0 && env_.rtpTunnelAlive && env_.rtpTunnelAlive(reuse)) {
    s.rtpPort = reuse;
    // The remembered socket belongs to the remembered port. For another fixed port rtpSock stays
    // null, and afterSetup then sends no punch.
    if (reuse == tunnelPort_) s.rtpSock = tunnelSock_;
  } else {
    auto sock = std::make_unique<QUdpSocket>();
    // Interleaved media reaches the socket only from the pump on this host: loopback, so that no
    // outside sender can take the tunnel. UDP keeps every address (the camera sends there).
    const QHostAddress at = s.interleaved ? QHostAddress(QHostAddress::LocalHost)
                                          : QHostAddress(QHostAddress::Any);
    // A configured port of 0 lets the system choose one, which is why the port is read back below.
    if (!sock->bind(at, static_cast<quint16>(opts_.rtpPort), ListenBindMode())) {
      endSession(Error::New(sock->errorString().toStdString()).Wrap("bind rtp listener"));
      return;
    }
    s.rtpPort = sock->localPort();
    s.rtpSock = sock.get();
    tunnelPort_ = s.rtpPort;
    tunnelSock_ = s.rtpSock;
    // Ownership passes to the tunnel; the pointer for the session was taken before the move.
    if (env_.requestRTPTunnel) env_.requestRTPTunnel(s.rtpPort, std::move(sock));
  }

  std::string host, port;
  std::optional<std::uint16_t> p;
  if (SplitHostPort(opts_.droneRTSP, host, port)) p = ParsePort(port);
  if (!p) {
    endSession(Error::New(clilog::Format("dial drone rtsp %s: missing port in address",
                                         LogSafe(opts_.droneRTSP))));
    return;
  }
  s.conn = std::make_unique<QTcpSocket>();
  QTcpSocket* c = s.conn.get();
  // Bounds what Qt holds unread: when it is full, TCP flow control slows the camera instead of
  // memory growing.
  c->setReadBufferSize(64 * 1024);
  s.dial.setSingleShot(true);
  const std::string target = opts_.droneRTSP;
  QObject::connect(&s.dial, &QTimer::timeout, &s.dial, [this, target] {
    endSession(Error::New(clilog::Format("dial drone rtsp %s: i/o timeout", LogSafe(target))));
  });
  QObject::connect(c, &QTcpSocket::connected, &s.dial, [this] {
    session_->dial.stop();
    send("DESCRIBE", session_->base, {"Accept: application/sdp"},
         [this](const RTSPReply& r) { afterDescribe(r); });
  });
  QObject::connect(c, &QTcpSocket::errorOccurred, &s.dial,
                   [this, c, target](QAbstractSocket::SocketError e) {
                     if (!session_) return;
                     const std::string text = c->errorString().toStdString();
                     // A running dial timer on an unconnected socket means the dial failed. Any
                     // later error counts as a failed read, worded by what the session was doing.
                     if (c->state() != QAbstractSocket::ConnectedState &&
                         session_->dial.isActive()) {
                       endSession(Error::New(text).Wrap(
                           clilog::Format("dial drone rtsp %s", LogSafe(target))));
                       return;
                     }
                     const char* what = session_->playing && session_->interleaved
                                            ? "interleaved read"
                                            : "read status";
                     endSession(Error::New(e == QAbstractSocket::RemoteHostClosedError ? "EOF" : text)
                                    .Wrap(what));
                   });
  QObject::connect(c, &QTcpSocket::readyRead, &s.dial, [this] { onReadable(); });
  s.replyDeadline.setSingleShot(true);
  QObject::connect(&s.replyDeadline, &QTimer::timeout, &s.replyDeadline,
                   [this] { endSession(Error::New("read status: i/o timeout")); });
  // Started before connecting, so that it covers the host lookup too and is active when an early
  // error asks whether this was a dial.
  s.dial.start(periods_.dial);
  c->connectToHost(QString::fromStdString(host), *p);
}

// Builds the request text and uses up one CSeq. Nothing returned means the authorization header
// failed and the session has already been ended, so the caller must not touch it again.
std::optional<std::string> AutoPull::request(const std::string& method, const std::string& url,
                                             const std::vector<std::string>& extra) {
  Session& s = *session_;
  ++s.cseq;
  std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(s.cseq) + "\r\n";
  for (const auto& h : extra) req += h + "\r\n";
  if (s.auth) {
    auto a = s.auth->authorizationHeader(method, url, opts_.user, opts_.pass);
    if (!a) {
      endSession(a.error().Wrap(method + ": build authorization header"));
      return std::nullopt;
    }
    req += "Authorization: " + *a + "\r\n";
  }
  req += "\r\n";
  return req;
}

void AutoPull::send(const std::string& method, const std::string& url,
                    std::vector<std::string> extra, std::function<void(const RTSPReply&)> ok) {
  Session& s = *session_;
  const std::optional<std::string> req = request(method, url, extra);
  if (!req) return;
  // A repeat keeps the attempt number found in pending; any other request starts at 1.
  const int attempt = s.pending && s.pending->method == method && s.pending->url == url
                          ? s.pending->attempt
                          : 1;
  // Recorded before the write, so the reply finds its handler. It replaces whatever was pending,
  // hence callers send only when no reply is awaited.
  s.pending = Session::Pending{method, url, std::move(extra), attempt, std::move(ok)};
  // Once playing, no reply deadline is started; for interleaved sessions readDeadline covers
  // silence instead.
  if (!s.playing) s.replyDeadline.start(periods_.reply);
  std::string why;
  // A partial write counts as failure, since the rest of the request would be missing from the
  // stream.
  if (WriteSocket(*s.conn, req->data(), static_cast<qint64>(req->size()), why) !=
      static_cast<qint64>(req->size())) {
    endSession(Error::New(why).Wrap(method + " write"));
  }
}

// Feeds the bytes to the reader and drains it: one read may hold several replies and frames, or
// only part of one. An empty item means more bytes are needed; the reader keeps what it has for
// the next call.
void AutoPull::onReadable() {
  if (!session_ || !session_->conn) return;
  Session& s = *session_;
  const QByteArray b = s.conn->readAll();
  s.reader.Feed(ByteView(reinterpret_cast<const std::uint8_t*>(b.data()),
                         static_cast<std::size_t>(b.size())));
  // Any bytes restart the deadline, a keepalive reply as much as media.
  if (s.playing && s.interleaved) s.readDeadline.start(periods_.interleavedRead);
  // A reply handler may end the session; the check stops the loop before it reads on from one that
  // is over.
  while (session_ && &s == session_.get()) {
    auto item = s.reader.Next();
    if (!item) {
      endSession(item.error().Wrap(s.playing && s.interleaved ? "interleaved read" : "read header"));
      return;
    }
    if (!*item) return;
    if (auto* f = std::get_if<InterleavedFrame>(&**item)) {
      // SETUP asked for channels 0-1, and RTP comes on 0. Frames on other channels are dropped, as
      // are those that come before afterPlay creates inject.
      if (f->channel == 0 && s.inject) {
        (void)s.inject->write(reinterpret_cast<const char*>(f->payload.data()),
                              static_cast<qint64>(f->payload.size()));
      }
      continue;
    }
    onReply(std::get<RTSPReply>(**item));
  }
}

void AutoPull::onReply(const RTSPReply& r) {
  Session& s = *session_;
  if (!s.pending) return;  // nothing asked: not ours
  // Taken out and cleared before the handler runs, because the handler usually sends the next
  // request; clearing afterwards would erase that one.
  Session::Pending p = std::move(*s.pending);
  s.pending.reset();
  s.replyDeadline.stop();
  if (r.status == 200) {
    if (p.ok) p.ok(r);
    return;
  }
  // One repeat per request: DESCRIBE, 401, DESCRIBE with credentials, 200. A 401 to a later
  // request's first attempt also lands here, and its new challenge replaces the old state.
  if (r.status == 401 && p.attempt == 1) {
    const std::string challenge = r.header("www-authenticate");
    if (challenge.empty()) {
      endSession(Error::New(p.method + ": 401 Unauthorized with no WWW-Authenticate challenge"));
      return;
    }
    if (opts_.user.empty() && opts_.pass.empty()) {
      endSession(Error::New(p.method +
                            ": drone requires authentication but no credentials configured "
                            "(-drone-rtsp had no user:pass)"));
      return;
    }
    auto st = newRTSPAuthState(challenge);
    if (!st) {
      endSession(st.error().Wrap(p.method + ": parse WWW-Authenticate challenge"));
      return;
    }
    s.auth = std::move(*st);
    // Exists only to carry attempt 2 into send, which finds the same method and URL. Without it
    // the repeat would count as attempt 1 and a camera that keeps refusing would be asked for
    // ever.
    s.pending = Session::Pending{p.method, p.url, p.extra, 2, nullptr};
    send(p.method, p.url, p.extra, std::move(p.ok));
    return;
  }
  if (s.playing && s.interleaved && p.method == "OPTIONS") {
    endSession(Error::New(clilog::Format("interleaved keepalive response: non-200 status %d", r.status)));
    return;
  }
  const std::string text = clilog::Format("%s: non-200 RTSP response: %d", p.method, r.status);
  endSession(s.playing ? Error::New(text).Wrap("keepalive") : Error::New(text));
}

void AutoPull::afterDescribe(const RTSPReply& r) {
  Session& s = *session_;
  std::string url = s.base + "/streamid=0";
  const std::string control = r.header("__control__");
  if (control.rfind("rtsp://", 0) == 0) {
    url = control;
  } else if (!control.empty()) {
    std::string b = s.base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    url = b + "/" + control;
  }
  // Over UDP, port 5000 is announced as client_port=5000-5001.
  const std::string transport =
      s.interleaved ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"
                    : clilog::Format("Transport: RTP/AVP;unicast;client_port=%d-%d", s.rtpPort,
                                     s.rtpPort + 1);
  send("SETUP", url, {transport}, [this](const RTSPReply& rr) { afterSetup(rr); });
}

void AutoPull::afterSetup(const RTSPReply& r) {
  Session& s = *session_;
  s.sessionID = r.header("session");
  if (!s.interleaved) {
    if (auto ports = parseServerPorts(r.header("transport")); ports && s.rtpSock) {
      std::string host, port;
      if (!SplitHostPort(opts_.droneRTSP, host, port)) host = opts_.droneRTSP;
      // Only parses a literal address and does no lookup: a host name gives a null address, and
      // the loop below then sends nothing.
      const QHostAddress to(QString::fromStdString(host));
      const char zero = 0;
      for (int pnum : {ports->first, ports->second}) {
        if (pnum <= 0 || pnum > 65535 || to.isNull()) continue;
        // Sent from the RTP socket itself, so that a NAT or firewall on the way opens the very
        // port the camera will send to. Three copies, because a datagram may be lost.
        for (int i = 0; i < 3; ++i) s.rtpSock->writeDatagram(&zero, 1, to, static_cast<quint16>(pnum));
      }
      clilog::Logf("[autopull] NAT punch sent from :%d to %s server_port %d-%d", s.rtpPort,
                   LogSafe(host), ports->first, ports->second);
    }
  }
  std::vector<std::string> extra;
  if (!s.sessionID.empty()) extra.push_back("Session: " + sessionToken(s.sessionID));
  send("PLAY", s.base, extra, [this](const RTSPReply&) { afterPlay(); });
}

void AutoPull::afterPlay() {
  Session& s = *session_;
  // Changes how later events are handled: replies are no longer timed, and errors are worded as
  // keepalive or interleaved read failures.
  s.playing = true;
  lastError_.clear();
  if (s.interleaved) {
    s.inject = std::make_unique<QUdpSocket>();
    // Connecting fixes the destination, so onReadable can write each frame as one datagram. The
    // tunnel's socket then receives the frames just as it would RTP sent over UDP.
    s.inject->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(s.rtpPort));
    clilog::Logf(
        "[autopull] PLAY ok — interleaved RTP on the RTSP TCP conn -> 127.0.0.1:%d (session=%q)",
        s.rtpPort, s.sessionID);
    s.readDeadline.setSingleShot(true);
    QObject::connect(&s.readDeadline, &QTimer::timeout, &s.readDeadline,
                     [this] { endSession(Error::New("interleaved read: i/o timeout")); });
    s.readDeadline.start(periods_.interleavedRead);
  } else {
    clilog::Logf("[autopull] PLAY ok — drone streaming RTP to 127.0.0.1:%d (session=%q)", s.rtpPort,
                 s.sessionID);
  }
  // Both keep-alives carry the session and, once challenged, credentials: without them the
  // camera lets the session expire while it answers OPTIONS.
  QObject::connect(&s.keepalive, &QTimer::timeout, &s.keepalive, [this] {
    // Skipped while a reply is outstanding, since pending has room for one request.
    if (!session_ || session_->pending) return;
    std::vector<std::string> extra;
    if (!session_->sessionID.empty()) extra.push_back("Session: " + sessionToken(session_->sessionID));
    send("OPTIONS", session_->base, extra, nullptr);
  });
  s.keepalive.setTimerType(Qt::PreciseTimer);
  s.keepalive.start(keepalivePeriod(s.sessionID, periods_.keepalive));
  QObject::connect(&s.poll, &QTimer::timeout, &s.poll, [this] { pollTick(); });
  s.poll.start(periods_.standDownPoll);
}

// Looks once per period for reasons to end a playing session: the GCS tunnel has come up, or the
// RTP tunnel has gone.
void AutoPull::pollTick() {
  if (!session_) return;
  if (env_.gcsTunnelActive && env_.gcsTunnelActive()) {
    clilog::Log(session_->interleaved
                    ? "[autopull] GCS RTSP tunnel became active — ending interleaved auto-pull "
                      "session to yield the tap"
                    : "[autopull] GCS RTSP tunnel became active — ending auto-pull session to "
                      "yield the tap");
    standDown();
    return;
  }
  if (env_.rtpTunnelAlive && !env_.rtpTunnelAlive(session_->rtpPort)) {
    // Ended as an error, so a retry follows; runSession then finds the old port dead and binds a
    // new socket.
    endSession(Error::New(clilog::Format("rtp tunnel for port %d gone", session_->rtpPort)));
  }
}

// Over UDP the camera would go on streaming the session until its time-out: it is torn down
// first. Interleaved, closing the connection ends it.
void AutoPull::standDown() {
  Session& s = *session_;
  if (!s.interleaved && s.conn && s.conn->state() == QAbstractSocket::ConnectedState) {
    std::vector<std::string> extra;
    if (!s.sessionID.empty()) extra.push_back("Session: " + sessionToken(s.sessionID));
    const std::optional<std::string> req = request("TEARDOWN", s.base, extra);
    // Nothing returned means request has already ended the session.
    if (!req || !session_) return;
    if (s.conn->write(req->data(), static_cast<qint64>(req->size())) ==
        static_cast<qint64>(req->size())) {
      // Takes the connection out of the session. Otherwise endSession would abort it and the
      // TEARDOWN might never leave.
      closeAfterWrite(s.conn);
    }
  }
  endSession(std::nullopt);
}

// The common exit of a session, also called with none. An error schedules a retry after the
// back-off; no error asks for an immediate tick, which after a stand-down finds the GCS tunnel
// active and goes on polling.
void AutoPull::endSession(std::optional<Error> err) {
  // Emptied before anything else, so that a handler running during the clean-up sees no session.
  std::unique_ptr<Session> s = std::move(session_);
  if (s) {
    s->dial.stop();
    s->keepalive.stop();
    s->poll.stop();
    s->readDeadline.stop();
    s->replyDeadline.stop();
    // The session object lives until the event loop is back, so its timers are silenced as well as
    // stopped.
    QObject::disconnect(&s->dial, nullptr, nullptr, nullptr);
    QObject::disconnect(&s->keepalive, nullptr, nullptr, nullptr);
    QObject::disconnect(&s->poll, nullptr, nullptr, nullptr);
    QObject::disconnect(&s->readDeadline, nullptr, nullptr, nullptr);
    QObject::disconnect(&s->replyDeadline, nullptr, nullptr, nullptr);
    dispose(s->conn);
    // Possibly inside one of its own timers' signals: gone once the loop is back.
    QTimer::singleShot(0, [s = std::shared_ptr<Session>(std::move(s))] {});
  }
  // After a stop or cancel the clean-up above still runs, but no further tick is scheduled.
  if (stopped_ || env_.generation->Cancelled()) return;
  if (!err) {
    backoff_ = periods_.backoffBase;
    wait_.start(0);
    return;
  }
  lastError_ = err->Message();
  clilog::Logf("[autopull] RTSP session ended: %v; retrying in %v", *err, backoff_);
  // Waits first and doubles afterwards: base 1 s and maximum 30 s give 1, 2, 4, 8, 16, 30, 30 s.
  wait_.start(backoff_);
  backoff_ = std::min(backoff_ * 2, periods_.backoffMax);
}

}  // namespace quibo::proxyrun
