// The test camera's RTSP server and its one client session.

#include "simulator/rtsp_server.h"

#include <QMetaObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <cstring>

#include "base/udp_socket.h"
#include "clilog/clilog.h"
#include "simulator/address.h"
#include "simulator/rtsp_request.h"

namespace quibo::simulator {
namespace {

constexpr int kTeardownFlushMs = 5000;  // a client that stops reading cannot hold its socket

// Shared by all servers in the process, since it is a function-local static.
clilog::RateLimitedCounter& backlogWarnings() {
  static clilog::RateLimitedCounter c;
  return c;
}

}  // namespace

// One client's RTSP dialogue together with its RTP state. Incoming bytes go from onReadyRead
// through the message reader to handle, which sets the transport and playActive;
// RTSPServer::SendNAL then uses the public fields to send media. Every ending goes through finish,
// after which the server keeps the object alive until the event loop runs again.
class clientSession {
 public:
  // The socket is also the context object of both connections, so they disappear with it. The SSRC
  // and first sequence number are random, as RTP recommends.
  clientSession(RTSPServer& srv, QTcpSocket* conn)
      : srv_(srv),
        conn(conn),
        ssrc(QRandomGenerator::global()->generate()),
        seq(static_cast<std::uint16_t>(QRandomGenerator::global()->bounded(65536))) {
    QObject::connect(conn, &QTcpSocket::readyRead, conn, [this] { onReadyRead(); });
    QObject::connect(conn, &QTcpSocket::disconnected, conn, [this] { finish(); });
  }

  // The connection outlives a session only when the server goes (it is the listener's child):
  // then its last signals must not reach this.
  ~clientSession() {
    if (!finished_) QObject::disconnect(conn, nullptr, conn, nullptr);
  }
  clientSession(const clientSession&) = delete;
  clientSession& operator=(const clientSession&) = delete;

  std::string sessionID() const { return clilog::Format("0x%08x", ssrc); }

  // Ends the session: the connection is flushed and closed (or cut after a while), the RTP
  // socket closed, and the server told. Safe to repeat.
  void finish() {
    if (finished_) return;
    finished_ = true;
    // Removing the handlers before closing keeps disconnectFromHost from calling back into this
    // session, and requests still arriving are no longer handled.
    QObject::disconnect(conn, nullptr, conn, nullptr);
    if (udpConn) udpConn->close();
    QTcpSocket* c = conn;
    c->disconnectFromHost();
    // With nothing left to write, the socket may close at once. Its disconnected signal has then
    // already passed, so a handler attached now would never run and the socket must be scheduled
    // for deletion here.
    if (c->state() == QAbstractSocket::UnconnectedState) {
      c->deleteLater();
    } else {
      QObject::connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
      // The socket is the timer's context, so the abort is dropped if the socket is deleted first.
      // Otherwise abort emits disconnected, which triggers the deletion.
      QTimer::singleShot(kTeardownFlushMs, c, [c] { c->abort(); });
    }
    // Hands ownership of this object to the server's list of ended sessions. It stays valid while
    // the callers unwind, because the deletion is queued.
    srv_.sessionEnded(this);
  }

  std::uint64_t Skipped() const { return reader_.SkippedFrames(); }

 private:
  // One read can hold several requests or only part of one, so the loop runs until the reader
  // needs more bytes. Any error, from parsing or from handling, ends the session.
  void onReadyRead() {
    const QByteArray bytes = conn->readAll();
    reader_.Append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    while (!finished_) {
      auto req = readRTSPRequest(reader_);
      if (!req) {
        if (!srv_.scope_->Cancelled()) clilog::Logf("simulator/rtsp: read req: %v", req.error());
        finish();
        return;
      }
      if (!*req) return;
      if (auto r = handle(**req); !r) {
        clilog::Logf("simulator/rtsp: handle %s: %v", (*req)->method, r.error());
        finish();
        return;
      }
    }
  }

  // Success means the text was queued in the socket's buffer, not that the client has received it.
  Result<void> write(const std::string& text) {
    if (conn->write(text.data(), static_cast<qint64>(text.size())) !=
        static_cast<qint64>(text.size())) {
      return Error::New("write: " + conn->errorString().toStdString());
    }
    return {};
  }
  Result<void> ok(const rtspRequest& r, const std::vector<std::string>& headers) {
    std::string a = "RTSP/1.0 200 OK\r\nCSeq: " + r.cseq + "\r\n";
    for (const auto& h : headers) a += h + "\r\n";
    return write(a + "\r\n");
  }
  Result<void> status(const rtspRequest& r, const char* st) {
    return write(clilog::Format("RTSP/1.0 %s\r\nCSeq: %s\r\n\r\n", st, r.cseq));
  }

  // Binds a fresh socket to a port the system picks. The session's fields change only after the
  // bind succeeds, so a failure leaves the previous transport as it was. Media goes to the address
  // of the RTSP connection, with only the port taken from the request.
  Result<void> setupUDP(int clientPort, std::uint16_t& serverPort) {
    auto sock = std::make_unique<QUdpSocket>();
    if (!sock->bind(QHostAddress::AnyIPv4, 0)) {
      return clilog::Errorf("bind rtp socket: %w", Error::New(sock->errorString().toStdString()));
    }
    PrepareUDPSocket(*sock);
    // Nothing is expected here, but what arrives (a player's NAT punch) is read and dropped.
    QUdpSocket* s = sock.get();
    QObject::connect(s, &QUdpSocket::readyRead, s, [s] {
      do {
        char b[2048];
        if (s->readDatagram(b, sizeof b) < 0) break;
      } while (s->hasPendingDatagrams());
    });
    rtpHost = conn->peerAddress();
    rtpPort = static_cast<quint16>(clientPort);
    udpConn = std::move(sock);
    udp = true;
    serverPort = udpConn->localPort();
    clilog::Logf("simulator/rtsp: UDP transport — RTP → %s from :%d",
                 detail::addrText(rtpHost, rtpPort), serverPort);
    return {};
  }

  // An error returned from here closes the session, while refusals such as 461 and 501 are
  // ordinary replies that leave it open for another try. The udp flag starts false, so media goes
  // interleaved unless a SETUP has chosen UDP.
  Result<void> handle(const rtspRequest& r) {
    if (r.method == "OPTIONS") return ok(r, {"Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN"});
    if (r.method == "DESCRIBE") {
      return write(clilog::Format(
          "RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s",
          r.cseq, "application/sdp", sdp().size(), sdp()));
    }
    if (r.method == "SETUP") {
      auto it = r.headers.find("transport");
      // A missing Transport header is treated as an empty one, which has no port and so selects
      // interleaved TCP.
      const auto port = parseClientRTPPort(it == r.headers.end() ? std::string() : it->second);
      if (port) {
        std::uint16_t serverPort = 0;
        if (auto s = setupUDP(*port, serverPort); !s) {
          clilog::Logf("simulator/rtsp: setupUDP: %v", s.error());
          return status(r, "461 Unsupported Transport");
        }
        return ok(r, {clilog::Format("Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d",
                                     *port, *port + 1, serverPort, serverPort + 1),
                      "Session: " + sessionID()});
      }
      udp = false;
      return ok(r, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: " + sessionID()});
    }
    if (r.method == "PLAY") {
      auto w = ok(r, {"Session: " + sessionID(), "Range: npt=0.000-",
                      "RTP-Info: url=" + r.url + ";seq=0;rtptime=0"});
      // Set only after the reply is queued, so on an interleaved connection the client gets the
      // PLAY response before the first RTP frame.
      if (w) playActive = true;
      return w;
    }
    if (r.method == "TEARDOWN") {
      if (auto w = ok(r, {"Session: " + sessionID()}); !w) return w;
      // Not a failure: returning an error is how TEARDOWN makes onReadyRead call finish, which
      // still flushes the reply written just above.
      return Error::New("EOF");
    }
    return status(r, "501 Not Implemented");
  }

  RTSPServer& srv_;
  rtsp::MessageReader reader_{true};
  bool finished_ = false;

 public:
  QTcpSocket* conn;  // a child of the listener
  std::uint32_t ssrc;
  // The number for the next packet; it wraps from 65535 to 0.
  std::uint16_t seq;
  bool playActive = false;
  bool udp = false;
  std::unique_ptr<QUdpSocket> udpConn;
  QHostAddress rtpHost;
  quint16 rtpPort = 0;
};

// Binds the port but handles no client until Start; connections made in between wait in the
// listener.
Result<std::unique_ptr<RTSPServer>> NewRTSPServer(const std::string& listenAddr,
                                                  RTSPServerTiming timing) {
  auto fail = [&](const Error& cause) { return clilog::Errorf("rtsp listen %s: %w", listenAddr, cause); };
  auto a = detail::resolveAddr(listenAddr);
  if (!a) return fail(a.error());
  std::unique_ptr<RTSPServer> s(new RTSPServer());
  s->timing_ = timing;
  s->listener_ = std::make_unique<QTcpServer>();
  if (!s->listener_->listen(a->host, a->port)) {
    return fail(Error::New(s->listener_->errorString().toStdString()));
  }
  // Read back from the listener, so a request for port 0 reports the port actually given.
  s->addr_ = detail::addrText(s->listener_->serverAddress(), s->listener_->serverPort());
  return s;
}

// Sessions must go before the listener: the destructor of an unfinished one still disconnects
// signals on its socket, which is a child of the listener.
RTSPServer::~RTSPServer() {
  client_.reset();
  ended_.clear();
  listener_.reset();  // deletes the connections, its children
}

// The scope is stored before any signal is connected, because onAccept and onAcceptError both use
// it.
void RTSPServer::Start(const ScopePtr& scope, std::function<void(const Error&)> onFatal) {
  scope_ = scope;
  onFatal_ = std::move(onFatal);
  QTcpServer* l = listener_.get();
  QObject::connect(l, &QTcpServer::newConnection, l, [this] { onAccept(); });
  QObject::connect(l, &QTcpServer::acceptError, l,
                   [this](QAbstractSocket::SocketError e) { onAcceptError(e); });
  scope->Own(l);
  // Picks up clients that connected before the signal was attached, since newConnection is not
  // repeated for them.
  onAccept();
}

void RTSPServer::onAccept() {
  while (!scope_->Cancelled() && listener_->hasPendingConnections()) {
    QTcpSocket* conn = listener_->nextPendingConnection();
    if (!conn) break;
    ++status_.clients;
    // finish leads to sessionEnded, which moves the old session out of client_. The assignment
    // below therefore destroys nothing that is still in use.
    if (client_) client_->finish();  // a new connection always replaces the old one
    client_ = std::make_unique<clientSession>(*this, conn);
  }
}

void RTSPServer::onAcceptError(QAbstractSocket::SocketError e) {
  if (scope_->Cancelled()) return;
  QTcpServer* l = listener_.get();
  const std::string why = l->errorString().toStdString();
  const Error err = Error::New(why.empty() ? "socket error " + std::to_string(static_cast<int>(e)) : why);
  // Out of descriptors passes when connections close; anything else will not.
  if (e == QAbstractSocket::SocketResourceError || e == QAbstractSocket::TemporaryError) {
    ++status_.acceptRetries;
    clilog::Logf("simulator/rtsp: accept: %v; retrying in %v", err, timing_.acceptRetry);
    // Without the pause, the listening socket would stay ready and report the same error again
    // immediately.
    l->pauseAccepting();
    QTimer::singleShot(timing_.acceptRetry, l, [l] { l->resumeAccepting(); });
    return;
  }
  // Closed before the callback runs, so no further client is accepted once the owner learns of the
  // failure.
  l->close();
  if (onFatal_) onFatal_(clilog::Errorf("simulator/rtsp: accept: %w", err));
}

void RTSPServer::sessionEnded(clientSession* s) {
  if (client_.get() != s) return;
  // Added before the session leaves client_, so the total in Status neither drops nor counts it
  // twice.
  skippedByEnded_ += s->Skipped();
  // Deleted from the loop, not from inside its own socket's signal.
  ended_.push_back(std::move(client_));
  // The listener is the context object, so a queued call is discarded if the server is destroyed
  // first.
  QMetaObject::invokeMethod(listener_.get(), [this] { ended_.clear(); }, Qt::QueuedConnection);
}

RTSPServerStatus RTSPServer::Status() const {
  RTSPServerStatus s = status_;
  s.interleavedSkipped = skippedByEnded_ + (client_ ? client_->Skipped() : 0);
  return s;
}

// Sends one NAL unit to the current client, or does nothing when nobody is playing. Empty units
// are refused here because they make no packets, and the marker step below needs at least one.
void RTSPServer::SendNAL(ByteView nal, std::uint64_t ptsMicros) {
  if (!client_ || !client_->playActive || nal.empty()) return;
  clientSession& c = *client_;
  // Converts microseconds to the 90 kHz RTP clock. Multiplying first keeps precision: 33333 gives
  // 2999, whereas dividing first would give 2970. The cast wraps modulo 2^32, as RTP timestamps
  // do.
  const auto ts = static_cast<std::uint32_t>(ptsMicros * 90 / 1000);
  // Only TCP builds up a backlog. The test comes before packetizing, so a unit is dropped whole,
  // never cut inside an interleaved frame; one accepted unit may still push the buffer past the
  // limit.
  if (!c.udp && c.conn->bytesToWrite() > maxInterleavedBacklog) {
    // The numbers go on, so the player sees the loss as loss.
    c.seq = static_cast<std::uint16_t>(c.seq + rtpPacketCount(nal.size()));
    ++status_.backlogDrops;
    if (backlogWarnings().Tick()) {
      clilog::Logf("simulator/rtsp: client is not reading; dropped %d NAL units so far",
                   status_.backlogDrops);
    }
    return;
  }
  const std::size_t n = packetizeNAL(nal, ts, c.seq, c.ssrc, packets_);
  // Byte 1 holds the payload type with the marker as its top bit, so 0x60 becomes 0xE0.
  packets_.MutablePacket(n - 1)[1] |= 0x80;  // marker on every unit's last packet
  // Counted before the writes, whose results are not examined, so these figures do not confirm
  // delivery.
  ++status_.nalsSent;
  status_.packetsSent += n;
  if (c.udp) {
    if (!c.udpConn) return;
    for (std::size_t i = 0; i < n; ++i) {
      const ByteView p = packets_.Packet(i);
      c.udpConn->writeDatagram(reinterpret_cast<const char*>(p.data()),
                               static_cast<qint64>(p.size()), c.rtpHost, c.rtpPort);
    }
    return;
  }
  // Each packet gets a 4-byte prefix: a dollar sign, channel 0 and a 16-bit length. The largest
  // packet is 12 + 1400 = 1412 bytes, so the length always fits.
  const std::size_t total = packets_.Bytes() + 4 * n;
  if (interleaved_.size() < total) interleaved_.resize(total);
  std::uint8_t* w = interleaved_.data();
  for (std::size_t i = 0; i < n; ++i) {
    const ByteView p = packets_.Packet(i);
    w[0] = '$';
    w[1] = 0;
    PutU16(w + 2, static_cast<std::uint16_t>(p.size()));
    std::memcpy(w + 4, p.data(), p.size());
    w += 4 + p.size();
  }
  // The socket copies the bytes into its own buffer, so interleaved_ can be reused for the next
  // unit.
  c.conn->write(reinterpret_cast<const char*>(interleaved_.data()), static_cast<qint64>(total));
}

}  // namespace quibo::simulator
