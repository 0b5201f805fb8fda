/*
 * Acts as a small RTSP server driven by Qt events on one thread. Bytes from a socket gather in its
 * Conn until readFrom can cut out a whole request; answer() then updates the session and builds
 * the reply, which reply() writes at once or queues in pieces. The session, its expiry timer and
 * the video sender belong to the camera and not to a connection, so a client may reconnect and go
 * on with the same session id.
 */
#include "support/scripted_camera.h"

#include <QAbstractSocket>

namespace quibo::testsupport {

namespace {

constexpr int kPieceGapMs = 2;  // between two pieces of a reply, so that each is read alone
constexpr std::size_t kKeptLines = 12;

// The name must match in case and be followed by a colon and one space. The 4 skips the line break
// before the name and the colon and space after it. A missing header gives an empty string.
std::string header(const std::string& req, const std::string& name) {
  const auto at = req.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + 4 + name.size();
  return req.substr(from, req.find("\r\n", from) - from);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The socket and pacer handlers hold references to their Conn, so both are silenced before the
// members are destroyed.
ScriptedCamera::~ScriptedCamera() {
  stopSender();
  for (auto& c : conns_) {
    if (c->pacer) c->pacer->stop();
    if (c->sock) c->sock->abort();
  }
}

bool ScriptedCamera::Start(const ScriptedCameraOptions& opts, QString* err) {
  opts_ = opts;
  ClipSpec spec;
  spec.seconds = opts.clip_seconds;
  clip_ = TestClipPath(spec, err);
  if (clip_.isEmpty()) return false;
  sdp_ = ClipSdp(clip_, 96, err);
  if (sdp_.isEmpty()) return false;
  // Without a line end here the control attribute would run into the SDP's last line. Appended
  // last, it falls in the last media section.
  if (!sdp_.endsWith("\n")) sdp_ += "\r\n";
  sdp_ += "a=control:trackID=0\r\n";
  expiry_.setSingleShot(true);
  expiry_.setTimerType(Qt::PreciseTimer);
  // active_ stays true on expiry; expired_ is what makes a later PLAY or keep-alive get 454.
  QObject::connect(&expiry_, &QTimer::timeout, &expiry_, [this] {
    expired_ = true;
    ++expiries_;
    stopSender();
  });
  if (!server_.listen(QHostAddress::LocalHost, 0)) {
    *err = server_.errorString();
    return false;
  }
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    while (server_.hasPendingConnections()) accept(server_.nextPendingConnection());
  });
  return true;
}

bool ScriptedCamera::streaming() const { return sender_ && sender_->Running(); }

std::string ScriptedCamera::Tail() const {
  std::string out = "camera: connections=" + std::to_string(connections()) +
                    " requests=" + std::to_string(requests_) + " plays=" + std::to_string(plays_) +
                    " teardowns=" + std::to_string(teardowns_) +
                    " keepalives=" + std::to_string(keepalives_) +
                    " expiries=" + std::to_string(expiries_) + "; last requests:\n";
  for (const auto& l : lastLines_) out += "  " + l + "\n";
  QString sent = sender_ ? QString::fromUtf8(sender_->Stderr().right(300)) : senderErr_;
  if (!sent.isEmpty()) out += "sender: " + sent.toStdString() + "\n";
  return out;
}

void ScriptedCamera::accept(QTcpSocket* s) {
  // The server is the socket's parent at first; detaching it leaves the Conn as sole owner.
  s->setParent(nullptr);
  s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  auto conn = std::make_unique<Conn>();
  conn->sock.reset(s);
  conn->number = connections() + 1;
  // The Conn lives on the heap and stays in conns_ until the camera is destroyed, so this pointer
  // survives growth of the vector.
  Conn* c = conn.get();
  conns_.push_back(std::move(conn));
  QObject::connect(s, &QTcpSocket::readyRead, s, [this, c] { readFrom(*c); });
}

void ScriptedCamera::readFrom(Conn& c) {
  c.in += c.sock->readAll().toStdString();
  while (!c.closing) {
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::size_t len = end + 4;
    const std::string cl = header(c.in.substr(0, len), "Content-Length");
    // A body counts as part of the request: a 50-byte head with Content-Length 10 needs 60 bytes,
    // and nothing is removed from the buffer until they are all there.
    if (!cl.empty()) len += static_cast<std::size_t>(std::stoul(cl));
    if (c.in.size() < len) return;
    const std::string req = c.in.substr(0, len);
    c.in.erase(0, len);
    ++requests_;
    lastLines_.push_back(req.substr(0, req.find("\r\n")) + " (connection " +
                         std::to_string(c.number) + ")");
    if (lastLines_.size() > kKeptLines) lastLines_.pop_front();
    bool close = false;
    reply(c, answer(req, &close));
    if (close) {
      // What came after the TEARDOWN is never read, as on a camera that hangs up.
      c.closing = true;
      c.in.clear();
      // With pieces still queued, writeNextPiece closes the connection instead, once the reply is
      // out.
      if (c.out.empty()) c.sock->disconnectFromHost();
    }
  }
}

void ScriptedCamera::reply(Conn& c, const std::string& text) {
  if (!opts_.pieces) {
    c.sock->write(text.data(), static_cast<qint64>(text.size()));
    return;
  }
  for (std::size_t at = 0; at < text.size();) {
    // piece_ runs on across replies, giving sizes 1, 8, 15, 5, 12, 2 and so on; 7 and 17 share no
    // factor, so all 17 sizes occur before one repeats.
    const std::size_t n = 1 + (piece_++ * 7) % 17;  // 1..17, never the same size twice running
    c.out.push_back(text.substr(at, n));
    at += n;
  }
  if (!c.pacer) {
    c.pacer = std::make_unique<QTimer>();
    c.pacer->setInterval(kPieceGapMs);
    QObject::connect(c.pacer.get(), &QTimer::timeout, c.pacer.get(), [this, &c] { writeNextPiece(c); });
  }
  // A running pacer is still sending an earlier reply; the new pieces wait behind it, which keeps
  // replies in order.
  if (!c.pacer->isActive()) {
    writeNextPiece(c);
    c.pacer->start();
  }
}

void ScriptedCamera::writeNextPiece(Conn& c) {
  if (c.out.empty()) {
    c.pacer->stop();
    if (c.closing) c.sock->disconnectFromHost();
    return;
  }
  const std::string p = std::move(c.out.front());
  c.out.pop_front();
  c.sock->write(p.data(), static_cast<qint64>(p.size()));
  // Flushing hands the piece to the system now, so it does not sit in Qt's buffer and merge with
  // the next.
  c.sock->flush();
}

void ScriptedCamera::touchSession() {
  if (opts_.session_timeout > 0 && active_ && !expired_) {
    expiry_.start(opts_.session_timeout * 1000);
  }
}

std::string ScriptedCamera::answer(const std::string& req, bool* close) {
  const std::string head = "CSeq: " + header(req, "CSeq") + "\r\n";
  const std::string id = "5e55" + std::to_string(1000 + sessionNo_);
  auto ok = [&](const std::string& extra, const std::string& body = {}) {
    std::string r = "RTSP/1.0 200 OK\r\n" + head + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  };
  const std::string session = header(req, "Session");
  // Comparing only the start also accepts an id sent back with its parameters, such as
  // 5e551001;timeout=5 for the first session.
  const bool ours = active_ && session.rfind(id, 0) == 0;
  // As the camera the issue was seen with: OPTIONS is answered whatever became of the session.
  if (startsWith(req, "OPTIONS ")) {
    if (ours) {
      ++keepalives_;
      touchSession();
    }
    return ok("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n");
  }
  if (startsWith(req, "DESCRIBE ")) {
    return ok("Content-Type: application/sdp\r\n", sdp_.toStdString());
  }
  if (startsWith(req, "SETUP ")) {
    const std::string t = header(req, "Transport");
    const auto at = t.find("client_port=");
    if (at == std::string::npos) return "RTSP/1.0 461 Unsupported Transport\r\n" + head + "\r\n";
    // For client_port=5000-5001 the conversion stops at the dash and gives 5000, the RTP port.
    rtpPort_ = static_cast<quint16>(std::stoi(t.substr(at + 12)));
    if (!ours) {
      ++sessionNo_;
      active_ = true;
      expired_ = false;
    }
    touchSession();
    // id was built before sessionNo_ could change, so a new session needs its id built again.
    const std::string sid = "5e55" + std::to_string(1000 + sessionNo_);
    const std::string announce =
        opts_.session_timeout > 0 ? ";timeout=" + std::to_string(opts_.session_timeout) : "";
    return ok("Transport: " + t + ";server_port=6970-6971\r\nSession: " + sid + announce + "\r\n");
  }
  if (!ours || expired_) return "RTSP/1.0 454 Session Not Found\r\n" + head + "\r\n";
  touchSession();
  if (startsWith(req, "PLAY ")) {
    // The count covers the camera's whole life, so a later session's first PLAY succeeds.
    if (++plays_ == 1 && opts_.fail_first_play) {
      return "RTSP/1.0 500 Internal Server Error\r\n" + head + "\r\n";
    }
    if (opts_.stream) startSender();
    return ok("Session: " + id + "\r\n");
  }
  if (startsWith(req, "TEARDOWN ")) {
    ++teardowns_;
    stopSender();
    // Otherwise a session already torn down would later be counted as expired.
    expiry_.stop();
    active_ = false;
    *close = opts_.close_after_teardown;
    return ok("Session: " + id + "\r\n");
  }
  ++keepalives_;  // GET_PARAMETER and the like
  return ok("Session: " + id + "\r\n");
}

void ScriptedCamera::startSender() {
  if (sender_ && sender_->Running()) return;  // a replayed PLAY of the same session
  if (rtpPort_ == 0) return;
  sender_ = std::make_unique<FFmpegRTPSender>();
  RTPSendOptions o;
  o.clip = clip_;
  o.port = rtpPort_;
  QString err;
  if (!sender_->Start(o, &err)) senderErr_ = err;
}

void ScriptedCamera::stopSender() {
  // The messages must be saved before reset() destroys the sender that holds them.
  if (sender_) senderErr_ = QString::fromUtf8(sender_->Stderr().right(300));
  sender_.reset();
}

}  // namespace quibo::testsupport
