// The client's local RTSP listener: every ground-station connection gets a TCP connection of its
// own to the relay server on the port of the session's RTSP tunnel (asked for when there is
// none), proved by the TCP-connect envelope, and bytes pass both ways unchanged. When one
// direction ends, what is still buffered is written and both connections close, so the relay's
// tunnel does not outlive the ground station's session.

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

#include "base/host_port.h"
#include "base/log_safe.h"
#include "base/socket_error.h"
#include "clientrun/clientrun.h"
#include "clientrun/rtsp_connection.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "rtsp/rtsp.h"

namespace quibo::clientrun {

namespace {

constexpr std::uint16_t kRTSPRequestID = 554;
constexpr std::uint16_t kRTSPRequestPort = 554;
// A socket whose peer does not read what is left gives up after this.
constexpr int kFlushLimitMs = 5000;
// After a failed accept (descriptor limit, memory) the listener waits this long before the next,
// doubling while accepts keep failing: the refused connection stays queued, so an immediate
// retry would fail again at once and spin.
constexpr int kAcceptRetryFirstMs = 5;
constexpr int kAcceptRetryMaxMs = 1000;

std::string peerText(const QTcpSocket& s) {
  return JoinHostPort(s.peerAddress().toString().toStdString(), std::to_string(s.peerPort()));
}

// Writes what is buffered, then closes; the socket deletes itself.
void closeFlushed(std::unique_ptr<QTcpSocket> p) {
  if (!p) return;
  QTcpSocket* s = p.release();
  QObject::disconnect(s, nullptr, nullptr, nullptr);
  if (s->state() == QAbstractSocket::UnconnectedState) {
    s->deleteLater();
    return;
  }
  QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
  QTimer::singleShot(kFlushLimitMs, s, [s] {
    s->abort();
    s->deleteLater();
  });
  s->disconnectFromHost();
}

bool logAndPass(ByteView chunk, const CopyWrite& write, const char* label) {
  if (rtsp::IsRTSPData(chunk)) rtsp::LogRTSP(chunk, label);
  write(chunk);
  return true;
}

}  // namespace

quint16 Client::rtspListenPort() const {
  return rtspServer_ && rtspServer_->isListening() ? rtspServer_->serverPort() : 0;
}

void Client::startRTSPListener() {
  std::string host, port;
  std::optional<std::uint16_t> p;
  if (SplitHostPort(rtspListen_, host, port)) p = port == "0" ? std::optional<std::uint16_t>(0) : ParsePort(port);
  QHostAddress addr = QHostAddress::Any;
  Error err;
  bool ok = p.has_value();
  if (!ok) {
    err = Error::New(clilog::Format("listen tcp %s: address invalid", LogSafe(rtspListen_)));
  } else if (!host.empty() && !addr.setAddress(QString::fromStdString(host))) {
    if (host == "localhost") {
      addr = QHostAddress::LocalHost;
    } else {
      ok = false;
      err = Error::New(clilog::Format("listen tcp %s: no such host", LogSafe(rtspListen_)));
    }
  }
  if (ok) {
    rtspServer_ = std::make_unique<QTcpServer>();
    if (!rtspServer_->listen(addr, *p)) {
      ok = false;
      err = Error::New(clilog::Format("listen tcp %s: %s", LogSafe(rtspListen_),
                                      rtspServer_->errorString().toStdString()));
      rtspServer_.reset();
    }
  }
  if (!ok) {
    rtspListenError_ = err;
    clilog::Logf("RTSP listener error: %v", err);
    return;
  }
  rtspListening_ = true;
  clilog::Logf("RTSP listener ready on %s", LogSafe(rtspListen_));
  scope_->Own(rtspServer_.get());
  QObject::connect(rtspServer_.get(), &QTcpServer::newConnection, rtspServer_.get(), [this] {
    rtspAcceptRetryMs_ = 0;
    while (rtspServer_ && rtspServer_->hasPendingConnections()) {
      QTcpSocket* s = rtspServer_->nextPendingConnection();
      clilog::Logf("RTSP connection from GCS: %s", peerText(*s));
      handleRTSPConnection(s);
    }
  });
  // Qt stops accepting after an accept error other than a transient one; the listener keeps
  // serving instead.
  QObject::connect(rtspServer_.get(), &QTcpServer::acceptError, rtspServer_.get(),
                   [this](QAbstractSocket::SocketError) {
                     if (rtspAcceptErrors_.Tick()) {
                       clilog::Logf("RTSP accept error: %v",
                                    Error::New(rtspServer_->errorString().toStdString()));
                     }
                     rtspAcceptRetryMs_ = rtspAcceptRetryMs_ == 0
                                              ? kAcceptRetryFirstMs
                                              : std::min(2 * rtspAcceptRetryMs_, kAcceptRetryMaxMs);
                     QTimer::singleShot(rtspAcceptRetryMs_, rtspServer_.get(), [this] {
                       if (rtspServer_ && rtspServer_->isListening()) rtspServer_->resumeAccepting();
                     });
                   });
}

TunnelPtr Client::findRTSPTunnel() const {
  for (const auto& [id, t] : tunnels_) {
    if (t->Type == protocol::TunnelTCPListen || t->Type == protocol::TunnelTCPConnect) return t;
  }
  return nullptr;
}

void Client::requestRTSPTunnel() {
  (void)sendV2Control(protocol::Packet{
      protocol::TypeRequestTunnel, sessionID_,
      protocol::SerializeRequestTunnel(kRTSPRequestID, kRTSPRequestPort)});
}

void Client::handleRTSPConnection(QTcpSocket* gcs) {
  auto conn = std::make_unique<RTSPConnection>();
  gcs->setParent(nullptr);
  // Nothing is read until the server side is up; Qt must not take the ground station's bytes
  // into a buffer without limit meanwhile.
  gcs->setReadBufferSize(static_cast<qint64>(2 * kTCPCopyChunk));
  conn->gcs.reset(gcs);
  conn->gcsText = peerText(*gcs);
  conn->timer.setSingleShot(true);
  RTSPConnection* c = conn.get();
  rtspConns_.push_back(std::move(conn));
  QObject::connect(gcs, &QTcpSocket::disconnected, &c->timer, [this, c] {
    if (!c->relaying) endRTSPConnection(c);  // gave up before the tunnel was up
  });

  if (TunnelPtr t = findRTSPTunnel()) {
    connectRTSPTunnel(c, t);
    return;
  }
  clilog::Log("RTSP: no tunnel available, requesting from server");
  lastTunnelNACK_.reset();
  requestRTSPTunnel();
  c->waiting = true;
  QObject::connect(&c->timer, &QTimer::timeout, &c->timer, [this, c] {
    QObject::disconnect(&c->timer, &QTimer::timeout, nullptr, nullptr);
    c->waiting = false;
    if (TunnelPtr t = findRTSPTunnel()) {
      connectRTSPTunnel(c, t);
      return;
    }
    if (lastTunnelNACK_) {
      clilog::Logf("RTSP: tunnel rejected by server: %s (reqID=%d)",
                   nackReasonString(lastTunnelNACK_->Reason), lastTunnelNACK_->RequestID);
    } else {
      clilog::Log(
          "RTSP: tunnel not available after request (no NACK received — likely timeout or relay "
          "unreachable)");
    }
    endRTSPConnection(c);
  });
  c->timer.start(periods_.rtsp_tunnel_wait);
}

void Client::serveWaitingRTSPConnections() {
  TunnelPtr t = findRTSPTunnel();
  if (!t) return;
  std::vector<RTSPConnection*> waiting;
  for (auto& c : rtspConns_) {
    if (c->waiting) waiting.push_back(c.get());
  }
  for (RTSPConnection* c : waiting) {
    c->waiting = false;
    c->timer.stop();
    QObject::disconnect(&c->timer, &QTimer::timeout, nullptr, nullptr);
    connectRTSPTunnel(c, t);
  }
}

void Client::connectRTSPTunnel(RTSPConnection* c, const TunnelPtr& t) {
  c->serverText = JoinHostPort(serverAddr_.host.toString().toStdString(),
                               std::to_string(t->ServerPort));
  c->server = std::make_unique<QTcpSocket>();
  QTcpSocket* s = c->server.get();
  s->setReadBufferSize(static_cast<qint64>(2 * kTCPCopyChunk));
  const Bytes envelope = protocol::BuildTCPTunnelConnectEnvelope(
      AsBytes(apiKey_), protocol::RoleClient, sessionID_, static_cast<std::uint8_t>(t->ID & 0xFF));
  QObject::connect(s, &QTcpSocket::connected, &c->timer, [this, c, s, envelope] {
    c->timer.stop();
    std::string why;
    if (WriteSocket(*s, envelope.data(), static_cast<qint64>(envelope.size()), why) !=
        static_cast<qint64>(envelope.size())) {
      clilog::Logf("RTSP server tcp-connect envelope error: %v", Error::New(why));
      endRTSPConnection(c);
      return;
    }
    clilog::Logf("RTSP tunnel connected: GCS=%s server=%s", c->gcsText, c->serverText);
    c->relaying = true;
    auto end = [this, c](CopyResult r) {
      if (r.end == CopyEnd::ReadError) clilog::Logf("TCP relay read error: %v", Error::New(r.error));
      endRTSPConnection(c);
    };
    TCPCopyOptions up;
    // The video of a session the ground station sets up itself reaches it as its server sends
    // it: those ports are never spliced.
    up.filter = [splices = splices_](ByteView b, const CopyWrite& w) {
      if (splices) {
        for (const std::uint16_t port : SetupClientPorts(b)) splices->Exempt(port);
      }
      return logAndPass(b, w, "->");
    };
    up.onActivity = [this] { stampTunnelActivity(); };
    up.onEnd = end;
    TCPCopyOptions down = up;
    down.filter = [](ByteView b, const CopyWrite& w) { return logAndPass(b, w, "<-"); };
    c->up = std::make_unique<TCPCopy>(c->gcs.get(), s, std::move(up));
    c->down = std::make_unique<TCPCopy>(s, c->gcs.get(), std::move(down));
    c->up->Start();
    c->down->Start();
  });
  QObject::connect(s, &QTcpSocket::errorOccurred, &c->timer,
                   [this, c, s](QAbstractSocket::SocketError) {
                     if (c->relaying) return;  // the copies report it
                     clilog::Logf("RTSP server connect error: %v",
                                  Error::New(s->errorString().toStdString()));
                     endRTSPConnection(c);
                   });
  QObject::connect(&c->timer, &QTimer::timeout, &c->timer, [this, c] {
    if (c->relaying) return;
    clilog::Logf("RTSP server connect error: %v",
                 Error::New(clilog::Format("dial tcp %s: i/o timeout", c->serverText)));
    endRTSPConnection(c);
  });
  c->timer.start(periods_.rtsp_server_dial);
  s->connectToHost(serverAddr_.host, t->ServerPort);
}

void Client::endRTSPConnection(RTSPConnection* c) {
  auto it = std::find_if(rtspConns_.begin(), rtspConns_.end(),
                         [c](const std::unique_ptr<RTSPConnection>& p) { return p.get() == c; });
  if (it == rtspConns_.end()) return;
  std::unique_ptr<RTSPConnection> conn = std::move(*it);
  rtspConns_.erase(it);
  if (conn->relaying) clilog::Log("RTSP connection closed");
  conn->timer.stop();
  conn->up.reset();
  conn->down.reset();
  QObject::disconnect(&conn->timer, nullptr, nullptr, nullptr);
  closeFlushed(std::move(conn->server));
  closeFlushed(std::move(conn->gcs));
  // Possibly inside the timer's own signal: gone once the loop is back.
  QTimer::singleShot(0, [conn = std::shared_ptr<RTSPConnection>(std::move(conn))] {});
}

void Client::closeRTSP() {
  if (rtspServer_) rtspServer_->close();
  rtspListening_ = false;
  auto conns = std::move(rtspConns_);
  rtspConns_.clear();
  for (auto& c : conns) {
    c->up.reset();
    c->down.reset();
    if (c->server) c->server->abort();
    if (c->gcs) c->gcs->abort();  // the generation is over: nothing is flushed
    QObject::disconnect(&c->timer, nullptr, nullptr, nullptr);
    c->timer.stop();
    for (auto* sock : {&c->server, &c->gcs}) {
      if (!*sock) continue;
      QObject::disconnect(sock->get(), nullptr, nullptr, nullptr);
      sock->release()->deleteLater();
    }
  }
}

}  // namespace quibo::clientrun
