/*
 * Carries one RTSP tunnel between the relay server and the drone's camera. Start dials the server
 * and sends the connect envelope; then the camera is dialled, and redialled with back-off as often
 * as it drops, while the server connection stays up. Two TCPCopy objects move the bytes, with
 * fromServer and fromCamera as filters that frame messages, rewrite URLs and client ports and keep
 * track of requests still to be answered. Losing the server ends the task for good: done_ is set
 * once and each later callback checks it.
 */
#include "proxyrun/tcp_tunnel.h"

#include <algorithm>

#include "base/host_port.h"
#include "base/log_safe.h"
#include "base/socket_error.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "rtsp/rtsp.h"
#include "rtsp/text.h"

namespace quibo::proxyrun {

namespace {

// Requests kept for a camera connection that ends before it answers.
constexpr std::size_t kMaxUnanswered = 16;

// A view without a copy, valid only as long as the bytes behind it.
std::string_view Text(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string serverText(const QHostAddress& a, quint16 port) {
  return JoinHostPort(a.toString().toStdString(), std::to_string(port));
}

// The handlers are cut off first, because abort() can emit signals that would otherwise run the
// error or disconnect handling again. A null pointer is accepted, so it can be called repeatedly.
void closeSocket(TCPSocketPtr& s) {
  if (!s) return;
  QObject::disconnect(s.get(), nullptr, nullptr, nullptr);
  s->abort();
  s.reset();
}

}  // namespace

void SocketLaterDelete::operator()(QTcpSocket* s) const {
  if (s) s->deleteLater();  // it may be inside one of its own signals
}

// The delay doubles with each failure up to retryMax. With a base of 500 ms and a maximum of 10 s,
// failures 1, 2 and 3 give 500, 1000 and 2000 ms, and failure 6 gives 16000, cut to 10000.
// failures must be at least 1, as the shift is by failures - 1; dialCamera handles 0 itself.
milliseconds tcpMuxBackoff(int failures, const TCPTunnelPeriods& p) {
  if (failures > 62) return p.retryMax;
  const long long shifted = static_cast<long long>(p.retryBase.count()) << (failures - 1);
  if (shifted <= 0 || shifted > p.retryMax.count()) return p.retryMax;
  return milliseconds(shifted);
}

TCPTunnelTask::TCPTunnelTask(TCPTunnelEnv env) : env_(std::move(env)), retry_(env_.periods.replay) {
  dialTimer_.setSingleShot(true);
  replayTimer_.setSingleShot(true);
  // The redial back-off and the replay delays are read against the log to the millisecond.
  dialTimer_.setTimerType(Qt::PreciseTimer);
  replayTimer_.setTimerType(Qt::PreciseTimer);
  serverDialTimer_.setSingleShot(true);
}

TCPTunnelTask::~TCPTunnelTask() {
  // Expires the guard held by the cancel hook, so a hook that still runs does not touch this
  // object. Setting done_ then silences the remaining handlers while the sockets are closed.
  alive_.reset();
  if (env_.scope && cancelHook_ != 0) env_.scope->RemoveHook(cancelHook_);
  done_ = true;
  endCamera();
  endRTSPSession();
  closeSocket(server_);
}

bool TCPTunnelTask::serverConnected() const {
  return serverUp_ && !done_ && server_ && server_->state() == QAbstractSocket::ConnectedState;
}

void TCPTunnelTask::Start() {
  std::weak_ptr<bool> guard = alive_;
  cancelHook_ = env_.scope->OnCancel([this, guard] {
    if (!guard.expired()) shutdown("RTSP tunnel shutting down");
  });
  // The scope may have been cancelled already, in which case no socket is opened.
  if (done_ || env_.scope->Cancelled()) return;
  server_.reset(new QTcpSocket());
  QTcpSocket* s = server_.get();
  // With a bounded read buffer Qt stops reading once it is full, so a slow camera holds the server
  // back through TCP and memory does not grow.
  s->setReadBufferSize(static_cast<qint64>(2 * kTCPCopyChunk));
  // Ends the task before the server connection is ready and tells the owner through onFailed.
  // done_ makes it report once, even if an error and the timeout both occur.
  auto fail = [this](const Error& err) {
    if (done_) return;
    done_ = true;
    failed_ = true;
    serverDialTimer_.stop();
    closeSocket(server_);
    if (env_.onFailed) env_.onFailed(err);
  };
  // The timer serves as the context object for these handlers, so they are dropped when it is
  // destroyed with the task.
  QObject::connect(s, &QTcpSocket::connected, &serverDialTimer_, [this, s, fail] {
    serverDialTimer_.stop();
    std::string why;
    const qint64 n = WriteSocket(*s, env_.connectEnvelope.data(),
                                 static_cast<qint64>(env_.connectEnvelope.size()), why);
    if (n != static_cast<qint64>(env_.connectEnvelope.size())) {
      fail(Error::New(why).Wrap("send tcp connect envelope"));
      return;
    }
    // From here an error is no longer a failed dial: the errorOccurred and timeout handlers check
    // this flag, and serverLost takes over.
    serverUp_ = true;
    if (env_.onReady) env_.onReady();
    // onReady runs the owner's code, which may have ended the task.
    if (done_) return;
    QObject::connect(s, &QTcpSocket::disconnected, &serverDialTimer_, [this] {
      if (!down_) serverLost();  // while relaying, the copy reports it after the last bytes
    });
    startCameraCycle();
  });
  QObject::connect(s, &QTcpSocket::errorOccurred, &serverDialTimer_,
                   [this, s, fail](QAbstractSocket::SocketError) {
                     if (!serverUp_) fail(Error::New(s->errorString().toStdString()));
                   });
  QObject::connect(&serverDialTimer_, &QTimer::timeout, &serverDialTimer_, [this, fail] {
    if (!serverUp_) {
      fail(Error::New(clilog::Format("dial tcp %s: i/o timeout",
                                     serverText(env_.server, env_.serverPort))));
    }
  });
  serverDialTimer_.start(env_.periods.serverDial);
  s->connectToHost(env_.server, env_.serverPort);
}

// An orderly end on cancellation. Unlike serverLost, it does not call the owner back.
void TCPTunnelTask::shutdown(const char* line) {
  if (done_) return;
  done_ = true;
  clilog::Log(line);
  endCamera();
  endRTSPSession();
  closeSocket(server_);
}

void TCPTunnelTask::serverLost() {
  if (done_) return;
  // Set before the teardown, so that nothing triggered by it reports the loss a second time. The
  // owner is called last, when the sockets are closed.
  done_ = true;
  endCamera();
  endRTSPSession();
  closeSocket(server_);
  clilog::Logf("Server connection lost, removed RTSP tunnel (id=%d)", env_.id);
  if (env_.onServerLost) env_.onServerLost();
}

void TCPTunnelTask::startCameraCycle() {
  consecutiveFailures_ = 0;
  extendedBackoffLogged_ = false;
  dialCamera();
}

// The first dial of a cycle goes out at once; later ones wait for tcpMuxBackoff. One timer serves
// for both the wait and the connect timeout, so its old handler has to be disconnected before a
// new one is attached, or a single tick would run both.
void TCPTunnelTask::dialCamera() {
  if (done_ || env_.scope->Cancelled()) return;
  auto doDial = [this] {
    if (done_) return;
    std::string host, port;
    std::optional<std::uint16_t> p;
    if (SplitHostPort(env_.target, host, port)) p = ParsePort(port);
    auto failed = [this](const std::string& text) {
      if (done_ || relaying_) return;
      dialTimer_.stop();
      closeSocket(camera_);
      clilog::Logf("Failed to connect to drone RTSP at %s: %v", LogSafe(env_.target),
                   Error::New(text));
      ++consecutiveFailures_;
      dialCamera();
    };
    if (!p) {
      // Reported from the event loop, so that a bad address fails asynchronously just as a real
      // dial does and follows the same back-off.
      QTimer::singleShot(0, &dialTimer_, [failed, this] {
        failed(clilog::Format("address %s: missing port in address", LogSafe(env_.target)));
      });
      return;
    }
    camera_.reset(new QTcpSocket());
    QTcpSocket* c = camera_.get();
    c->setReadBufferSize(static_cast<qint64>(2 * kTCPCopyChunk));
    QObject::connect(c, &QTcpSocket::connected, &dialTimer_, [this] { onCameraConnected(); });
    QObject::connect(c, &QTcpSocket::errorOccurred, &dialTimer_,
                     [c, failed](QAbstractSocket::SocketError) {
                       failed(c->errorString().toStdString());
                     });
    QObject::disconnect(&dialTimer_, &QTimer::timeout, nullptr, nullptr);
    QObject::connect(&dialTimer_, &QTimer::timeout, &dialTimer_,
                     [failed] { failed("i/o timeout"); });
    dialTimer_.start(env_.periods.cameraDial);
    c->connectToHost(QString::fromStdString(host), *p);
  };
  if (consecutiveFailures_ == 0) {
    doDial();
    return;
  }
  const milliseconds delay = tcpMuxBackoff(consecutiveFailures_, env_.periods);
  // The notice about the longest delay is logged once per cycle; startCameraCycle clears the flag.
  if (delay == env_.periods.retryMax && !extendedBackoffLogged_) {
    clilog::Logf("RTSP tunnel: target %s unreachable, holding at extended backoff (%s)",
                 LogSafe(env_.target), clilog::DurationText(delay));
    extendedBackoffLogged_ = true;
  }
  clilog::Logf("RTSP reconnect attempt %d to %s after %s", consecutiveFailures_ + 1,
               LogSafe(env_.target), clilog::DurationText(delay));
  QObject::disconnect(&dialTimer_, &QTimer::timeout, nullptr, nullptr);
  QObject::connect(&dialTimer_, &QTimer::timeout, &dialTimer_, doDial);
  dialTimer_.start(delay);
}

// Starts the copy from the camera at once but delays the one from the server until old requests
// have been written. Otherwise a new request could reach the camera ahead of those it follows.
// consecutiveFailures_ is left alone here, because a connection proves nothing until the camera
// has sent something.
void TCPTunnelTask::onCameraConnected() {
  if (done_) return;
  dialTimer_.stop();
  QObject::disconnect(&dialTimer_, &QTimer::timeout, nullptr, nullptr);
  // Removes the dial's handlers, so that an error from now on is reported by the copy and not
  // counted as a failed dial.
  QObject::disconnect(camera_.get(), nullptr, &dialTimer_, nullptr);
  relaying_ = true;
  cameraSpoke_ = false;
  clilog::Logf("RTSP tunnel connected: drone=%s server=%s", LogSafe(env_.target),
               serverText(env_.server, env_.serverPort));
  relay_ = env_.scope->NewChild();
  replyFramer_ = RTSPRequestFramer();  // a fresh camera connection starts at a message

  TCPCopyOptions up;
  up.filter = [this](ByteView c, const CopyWrite& w) { return fromCamera(c, w); };
  up.onEnd = [this](CopyResult r) {
    switch (r.end) {
      case CopyEnd::Closed:
      // The filter stops the copy for a reply that is to be retried as well as for a framing
      // error; both need a new camera connection.
      case CopyEnd::Stopped:
        droneDisconnected();
        break;
      case CopyEnd::ReadError:
        clilog::Logf("RTSP drone read error: %v", Error::New(r.error));
        droneDisconnected();
        break;
      case CopyEnd::WriteError:
        // In this direction the writing side is the server, so a write error means that the server
        // is gone.
        serverLost();
        break;
    }
  };
  up_ = std::make_unique<TCPCopy>(camera_.get(), server_.get(), std::move(up));
  up_->Start();

  auto replay = retry_.consumePendingReplay();
  if (!replay) {
    writeUnanswered();
    startRelay();
    return;
  }
  clilog::Logf("[RTSP] replay attempt %d/%d after %v", replay->attempt, rtspMaxRetries,
               replay->delay);
  Bytes request = std::move(replay->request);
  QObject::disconnect(&replayTimer_, &QTimer::timeout, nullptr, nullptr);
  QObject::connect(&replayTimer_, &QTimer::timeout, &replayTimer_,
                   [this, request = std::move(request)] {
                     if (done_ || !relaying_ || !camera_) return;
                     // The request was stored as the client sent it and is rewritten now, so a
                     // replayed SETUP gets its relay port from the current RTSP session.
                     const Bytes out = rewriteRequest(request);
                     std::string why;
                     if (WriteSocket(*camera_, out.data(), static_cast<qint64>(out.size()),
                                     why) < 0) {
                       clilog::Logf("[RTSP] replay write failed: %v", Error::New(why));
                     }
                     // The replayed request is not among these: its swallowed reply already
                     // settled it, so it is not sent twice.
                     writeUnanswered();
                     startRelay();
                   });
  replayTimer_.start(replay->delay);
}

void TCPTunnelTask::startRelay() {
  if (done_ || !relaying_) return;
  TCPCopyOptions down;
  down.filter = [this](ByteView c, const CopyWrite& w) { return fromServer(c, w); };
  down.onEnd = [this](CopyResult r) {
    switch (r.end) {
      case CopyEnd::Closed:
        serverLost();
        break;
      case CopyEnd::ReadError:
        clilog::Logf("TCP read error (%s): %v", "->", Error::New(r.error));
        serverLost();
        break;
      case CopyEnd::Stopped:  // a request the framer refused: the session cannot go on
        serverLost();
        break;
      case CopyEnd::WriteError:
        break;  // the camera went; its own direction reports it
    }
  };
  down_ = std::make_unique<TCPCopy>(server_.get(), camera_.get(), std::move(down));
  down_->Start();
}

// Drops the camera side only. The copies hold plain pointers to the socket and go before it. The
// RTSP session is kept, so the port pairs outlive a redial; callers that end the session do so
// separately.
void TCPTunnelTask::endCamera() {
  relaying_ = false;
  dialTimer_.stop();
  replayTimer_.stop();
  up_.reset();
  down_.reset();
  if (relay_) {
    relay_->Cancel();
    relay_.reset();
  }
  closeSocket(camera_);
}

// Made on first use and again after a TEARDOWN has cancelled the last one, so that the SETUPs in
// between share one scope.
const ScopePtr& TCPTunnelTask::rtspSession() {
  if (!rtspSession_ || rtspSession_->Cancelled()) {
    rtspSession_ = env_.scope ? env_.scope->NewChild() : Scope::NewRoot();
  }
  return rtspSession_;
}

// The relay pairs of the session's SETUPs and their RTP tunnels go with it; a later SETUP gets a
// fresh pair.
void TCPTunnelTask::endRTSPSession() {
  if (!rtspSession_) return;
  rtspSession_->Cancel();
  rtspSession_.reset();
}

void TCPTunnelTask::droneDisconnected() {
  if (done_) return;
  clilog::Log("Drone closed RTSP connection (normal after TEARDOWN), will reconnect");
  const bool spoke = cameraSpoke_;
  endCamera();
  // While relaying, the server's disconnected signal is left to the copy that endCamera has just
  // removed, so a loss in that time has to be noticed here. If bytes are still waiting, the tunnel
  // redials to deliver them first.
  if (server_ && server_->state() != QAbstractSocket::ConnectedState &&
      server_->bytesAvailable() == 0) {
    serverLost();
    return;
  }
  // Anything received from the camera makes this an ordinary end, and the new cycle starts with no
  // failures and no delay.
  if (spoke) {
    startCameraCycle();
    return;
  }
  // A camera that takes the connection and drops it unheard (one that serves a single client and
  // has just taken another, or one that is restarting) counts as a failed dial: redialling it at
  // once would turn two tunnels on such a camera into a loop of connections pushing each other
  // out.
  ++consecutiveFailures_;
  // Since a mere connect does not clear the count, repeated silent drops wait longer and longer,
  // up to retryMax.
  dialCamera();
}

bool TCPTunnelTask::fromServer(ByteView chunk, const CopyWrite& write) {
  // This framer is kept across camera connections, because the server's byte stream goes on and
  // may be in the middle of a request.
  auto pieces = framer_.Feed(chunk);
  if (!pieces) {
    clilog::Logf("RTSP tunnel %d: %v", env_.id, pieces.error());
    return false;
  }
  for (const RTSPPiece& p : *pieces) {
    if (p.kind == RTSPPiece::Interleaved) {
      write(p.bytes);
      continue;
    }
    if (rtsp::IsRTSPData(p.bytes)) rtsp::LogRTSP(p.bytes, "->");
    const long cseq = rtspmsg::CSeq(Text(p.bytes));
    // Stored before the rewriting, as a replay does its own.
    retry_.updateRequest(p.bytes, cseq);
    write(rewriteRequest(p.bytes));
    if (rtspmsg::Method(Text(p.bytes)) == "TEARDOWN") {
      endRTSPSession();
      continue;  // a camera that closes after it has, in effect, answered
    }
    // When the list is full the oldest request gives way: a 17th pushes out the first.
    if (unanswered_.size() == kMaxUnanswered) unanswered_.pop_front();
    unanswered_.push_back({cseq, Bytes(p.bytes.begin(), p.bytes.end()), false});
  }
  return true;
}

// An answer settles its request and every one before it (answers come in order).
void TCPTunnelTask::answered(long cseq) {
  // A reply with a negative CSeq cannot be matched and is taken to answer the oldest request.
  if (cseq < 0) {
    if (!unanswered_.empty()) unanswered_.pop_front();
    return;
  }
  auto it = std::find_if(unanswered_.begin(), unanswered_.end(),
                         [cseq](const unansweredRequest& r) { return r.cseq == cseq; });
  // With 3, 4 and 5 waiting, an answer to 4 removes 3 and 4 and leaves 5. A number not in the list
  // changes nothing.
  if (it != unanswered_.end()) unanswered_.erase(unanswered_.begin(), it + 1);
}

// The requests the last camera connection took without answering go to this one, in order; one
// that is still unanswered after that is given up, so a camera that always drops it is not
// redialled for ever.
void TCPTunnelTask::writeUnanswered() {
  if (done_ || !camera_) return;
  while (!unanswered_.empty() && unanswered_.front().resent) unanswered_.pop_front();
  for (unansweredRequest& r : unanswered_) {
    // Marked before the write, so each request is resent at most once. Marking runs from the front
    // and new requests join at the back, so the resent ones stay together at the front, where the
    // loop above removes them.
    r.resent = true;
    const Bytes out = rewriteRequest(r.request);
    if (camera_->write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size())) < 0) {
      break;
    }
  }
}

// Makes up to two changes on a copy: in a SETUP the client's port is replaced by the relay port
// from mapSetup, for example client_port=5000 by 41000, and then the request URL is pointed at
// droneRTSP. Without a mapping or an upstream address the matching step is left out.
Bytes TCPTunnelTask::rewriteRequest(ByteView request) {
  Bytes cur(request.begin(), request.end());
  if (rtspmsg::Method(Text(request)) == "SETUP") {
    if (auto gcs = rtspmsg::TransportClientPort(Text(request))) {
      clilog::Logf("[RTP] Detected SETUP with client_port=%d", *gcs);
      std::optional<std::uint16_t> relayPort;
      if (env_.mapSetup) relayPort = env_.mapSetup(*gcs, rtspSession());
      if (relayPort) {
        const std::uint16_t from = *gcs, to = *relayPort;
        Bytes out = rtspmsg::RewriteLines(cur, [from, to](ByteView line) -> std::optional<Bytes> {
          // Only the Transport header is touched, so the same text elsewhere in the request stays
          // as it is.
          if (!rtsp::detail::HasPrefixFold(Text(line), "transport:")) return std::nullopt;
          return rtsp::RewriteClientPort(line, from, to);
        });
        if (out != cur) {
          clilog::Logf("[RTP MITM] Rewriting client_port=%d to client_port=%d in outgoing SETUP",
                       from, to);
          cur = std::move(out);
        }
      }
    }
  }
  if (!env_.droneRTSP.empty()) {
    const std::string& up = env_.droneRTSP;
    Bytes out = rtspmsg::RewriteLines(cur, [&up](ByteView line) {
      return rtsp::RewriteRequestURL(line, up);
    });
    if (out != cur) {
      clilog::Vlogf("[RTSP rewrite] upstream=%s\n  before: %s\n  after:  %s", LogSafe(up),
                    rtspmsg::LogSafeExcerpt(cur), rtspmsg::LogSafeExcerpt(out));
      cur = std::move(out);
    }
  }
  return cur;
}

// The reverse of the SETUP rewriting: the client must see the port it asked for, not the relay's.
// Mappings that do not match leave the reply unchanged.
Bytes TCPTunnelTask::rewriteSETUPResponse(ByteView chunk) const {
  Bytes cur(chunk.begin(), chunk.end());
  if (!env_.mappings) return cur;
  for (const portMapping& m : env_.mappings()) {
    if (auto out = rtsp::RewriteClientPort(cur, m.proxyRTP, m.gcsRTP)) {
      clilog::Logf("[RTP MITM] Rewriting client_port=%d back to client_port=%d in SETUP response",
                   m.proxyRTP, m.gcsRTP);
      cur = std::move(*out);
    }
  }
  return cur;
}

bool TCPTunnelTask::fromCamera(ByteView chunk, const CopyWrite& write) {
  // Even part of a message counts as a sign of life and spares the camera the back-off in
  // droneDisconnected.
  if (!chunk.empty()) cameraSpoke_ = true;
  auto pieces = replyFramer_.Feed(chunk);
  if (!pieces) {
    clilog::Logf("RTSP tunnel %d: %v", env_.id, pieces.error());
    return false;  // the camera connection cannot be resynchronised: redialled
  }
  for (const RTSPPiece& p : *pieces) {
    if (p.kind == RTSPPiece::Interleaved) {
      write(p.bytes);
      continue;
    }
    const ByteView reply = p.bytes;
    if (rtsp::IsRTSPData(reply)) rtsp::LogRTSP(reply, "<-");
    const long cseq = rtspmsg::CSeq(Text(reply));
    if (isAnyRTSPResponse(reply)) answered(cseq);  // a swallowed one is replayed instead
    if (isRetryableRTSPStatus(reply)) {
      // markRetryNeeded decides whether another try is due. If not, the error reply falls through
      // and is forwarded like any other, so the client learns of it.
      if (retry_.markRetryNeeded(cseq)) {
        clilog::Logf("[RTSP] retryable response %q — swallowing, will replay after reconnect",
                     trimStatusLine(reply));
        // Ends the copy without writing the reply, and the rest of this chunk is dropped too. The
        // camera is then redialled at once, since it has spoken, and onCameraConnected picks up
        // the replay.
        return false;
      }
      clilog::Logf("[RTSP] retries exhausted; forwarding %q to client", trimStatusLine(reply));
    } else if (isAnyRTSPResponse(reply)) {
      retry_.success();
    }
    // A cheap test that spares replies without a port the search through the mappings.
    const bool maybePorts =
        env_.mappings && rtsp::detail::FindFold(Text(reply), "client_port=") != std::string_view::npos;
    if (!maybePorts) {
      write(reply);
      continue;
    }
    write(rewriteSETUPResponse(reply));
  }
  return true;
}

}  // namespace quibo::proxyrun
