#pragma once

// One RTSP tunnel of the relay (kind 3): a TCP connection of its own to the relay server, proved
// by the TCP-connect envelope, and a camera connection redialled with back-off for as long as
// the server connection lasts, so the ground station's session survives camera restarts. The
// ground station's requests are framed whole, rewritten (camera URLs, SETUP client ports to a
// relay pair) and kept for replay; the camera's answers are framed the same way, have the ports
// mapped back and a 404, 500 or 503 to the kept request is hidden and the request replayed
// (rtsp_retry.h).

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/scope.h"
#include "base/tcp_copy.h"
#include "proxyrun/port_mapping.h"
#include "proxyrun/rtsp_framer.h"
#include "proxyrun/rtsp_retry.h"

namespace quibo::proxyrun {

using std::chrono::milliseconds;

struct TCPTunnelPeriods {
  milliseconds retryBase{1000};   // camera redial back-off: 1, 2, 4, ... s
  milliseconds retryMax{60000};
  milliseconds cameraDial{5000};  // a camera dial gives up after this
  milliseconds serverDial{10000};
  rtspRetryState::Delays replay = rtspRetryDelays;  // waits before replays 1 to 5
};

// Camera redial delay after n consecutive failed dials (n >= 1).
milliseconds tcpMuxBackoff(int failures, const TCPTunnelPeriods& p);

struct TCPTunnelEnv {
  std::uint16_t id = 0;
  QHostAddress server;
  quint16 serverPort = 0;
  Bytes connectEnvelope;  // the 42-byte proof, the server connection's first bytes
  std::string target;     // the camera's host:port
  std::string droneRTSP;  // where request URLs are pointed; empty: left alone
  ScopePtr scope;         // the tunnel's; its end closes everything
  TCPTunnelPeriods periods;
  std::function<void()> onReady;                 // the server connection is up
  std::function<void(const Error&)> onFailed;    // it could not be made
  std::function<void()> onServerLost;            // it ended; the tunnel is over
  // A SETUP naming gcsRTP in the ground station's RTSP session of scope session: the relay port
  // it should name instead, or nothing to send it unchanged. The pair and its RTP tunnels live
  // as long as that scope: through camera redials and replays, until the ground station's
  // TEARDOWN or the end of its connection.
  std::function<std::optional<std::uint16_t>(std::uint16_t gcsRTP, const ScopePtr& session)> mapSetup;
  // The live mappings, for the camera's answers.
  std::function<std::vector<portMapping>()> mappings;
};

struct SocketLaterDelete {
  void operator()(QTcpSocket* s) const;
};
using TCPSocketPtr = std::unique_ptr<QTcpSocket, SocketLaterDelete>;

class TCPTunnelTask {
 public:
  explicit TCPTunnelTask(TCPTunnelEnv env);
  ~TCPTunnelTask();
  TCPTunnelTask(const TCPTunnelTask&) = delete;
  TCPTunnelTask& operator=(const TCPTunnelTask&) = delete;

  // Dials the server; onReady or onFailed follows from the loop.
  void Start();

  bool serverConnected() const;
  // The server connection could not be made: the tunnel relays nothing.
  bool failed() const { return failed_; }
  bool cameraConnected() const { return relaying_; }
  int consecutiveFailures() const { return consecutiveFailures_; }
  const rtspRetryState& retry() const { return retry_; }
  QTcpSocket* tcpServerConn() const { return server_.get(); }
  Qt::TimerType backoffTimerType() const { return dialTimer_.timerType(); }
  Qt::TimerType replayTimerType() const { return replayTimer_.timerType(); }

  // The rewrite of one whole request on its way to the camera (URLs, SETUP ports).
  Bytes rewriteRequest(ByteView request);
  // The camera's bytes on their way back: relay ports back to the ground station's.
  Bytes rewriteSETUPResponse(ByteView chunk) const;

 private:
  void shutdown(const char* line);
  void serverLost();
  void startCameraCycle();
  void dialCamera();
  void onCameraConnected();
  void startRelay();
  void endCamera();
  void droneDisconnected();
  const ScopePtr& rtspSession();
  void endRTSPSession();
  bool fromServer(ByteView chunk, const CopyWrite& write);
  void answered(long cseq);
  void writeUnanswered();
  bool fromCamera(ByteView chunk, const CopyWrite& write);

  TCPTunnelEnv env_;
  TCPSocketPtr server_;
  TCPSocketPtr camera_;
  std::unique_ptr<TCPCopy> up_;    // camera -> server
  std::unique_ptr<TCPCopy> down_;  // server -> camera
  ScopePtr relay_;                 // the camera connection's
  ScopePtr rtspSession_;           // the ground station's RTSP session: its relay pairs
  QTimer dialTimer_;
  QTimer replayTimer_;
  QTimer serverDialTimer_;
  rtspRetryState retry_;
  // Requests written to the camera and not answered yet. A camera connection that ends with some
  // (a request that crossed the camera's close after TEARDOWN) hands them to the next one, once.
  struct unansweredRequest {
    long cseq = -1;
    Bytes request;  // as the ground station sent it
    bool resent = false;
  };
  std::deque<unansweredRequest> unanswered_;
  RTSPRequestFramer framer_;       // the ground station's requests
  RTSPRequestFramer replyFramer_;  // the camera's replies, per camera connection
  int consecutiveFailures_ = 0;
  bool extendedBackoffLogged_ = false;
  bool serverUp_ = false;
  bool failed_ = false;
  bool relaying_ = false;
  bool cameraSpoke_ = false;  // the current camera connection has sent something
  bool done_ = false;
  Scope::HookID cancelHook_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quibo::proxyrun
