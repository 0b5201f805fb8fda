#pragma once

// The relay as the camera's RTSP client when no ground station plays it (auto-pull): per
// generation a supervisor runs one session at a time (DESCRIBE, SETUP, PLAY, answering a 401
// with the configured credentials) feeding the camera's RTP into an RTP tunnel, over UDP to a
// local port or interleaved on the RTSP connection. It stands down while a ground station's RTSP
// tunnel exists and retries failed sessions with back-off. A session ends when its RTP tunnel is
// gone, so media never flows into nothing. The sessions of one generation share one RTP tunnel:
// a camera redial asks the server for none while the generation's tunnel is there.

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/scope.h"
#include "proxyrun/rtsp_auth.h"
#include "proxyrun/rtsp_reply.h"

namespace quibo::proxyrun {

using std::chrono::milliseconds;

// The auto-pull's share of the configuration, handed to the generation in one record.
struct AutoPullOptions {
  bool enabled = false;
  std::string droneRTSP;  // host:port
  std::string path;       // empty: "/stream"
  std::string user, pass;
  std::string transport;  // "tcp": interleaved; anything else UDP
  int rtpPort = 0;        // the local RTP port; 0: one chosen by the system
};

struct AutoPullPeriods {
  milliseconds standDownPoll{1000};
  milliseconds backoffBase{1000};
  milliseconds backoffMax{15000};
  milliseconds keepalive{20000};
  milliseconds dial{5000};
  // Until PLAY is answered: a camera that took the connection and stays mute (hung, or gone
  // without a reset) would otherwise hold the pull for good.
  milliseconds reply{10000};
  milliseconds interleavedRead{60000};
};

struct AutoPullEnv {
  ScopePtr generation;
  std::function<bool()> gcsTunnelActive;        // a ground station's RTSP tunnel exists
  std::function<bool(int port)> rtpTunnelAlive;  // the RTP tunnel for port is in the table
  // Hands a bound socket to a new RTP tunnel for its port; the tunnel stays for the generation
  // (the idle sweep leaves it), so every later session of the generation uses it again.
  std::function<void(int port, std::unique_ptr<QUdpSocket> sock)> requestRTPTunnel;
};

// The keep-alive period for a session whose SETUP reply carried the Session value session: half
// the camera's announced time-out, at least 1 s and at most max; max when none is announced.
milliseconds keepalivePeriod(const std::string& session, milliseconds max);

class AutoPull {
 public:
  AutoPull(AutoPullOptions opts, AutoPullPeriods periods, AutoPullEnv env);
  ~AutoPull();
  AutoPull(const AutoPull&) = delete;
  AutoPull& operator=(const AutoPull&) = delete;

  // The supervisor (startSimulateAutoPull): runs until the generation ends.
  void Start();

  int sessions() const { return sessions_; }  // sessions begun
  bool playing() const;
  int rtpPort() const;
  // Why the last session ended, until a session plays; empty when none failed.
  const std::string& lastError() const { return lastError_; }
  // The running session's keep-alive period; zero before PLAY.
  milliseconds keepaliveInterval() const;
  // The running session's keep-alive timer; its type once PLAY has started it.
  Qt::TimerType keepaliveTimerType() const;
  // The back-off and keep-alive timers run to the millisecond.
  Qt::TimerType backoffTimerType() const { return wait_.timerType(); }

 private:
  struct Session;
  void tick();
  void runSession();
  void endSession(std::optional<Error> err);
  void send(const std::string& method, const std::string& url, std::vector<std::string> extra,
            std::function<void(const RTSPReply&)> ok);
  std::optional<std::string> request(const std::string& method, const std::string& url,
                                     const std::vector<std::string>& extra);
  void standDown();
  void onReadable();
  void onReply(const RTSPReply& r);
  void afterDescribe(const RTSPReply& r);
  void afterSetup(const RTSPReply& r);
  void afterPlay();
  void pollTick();

  AutoPullOptions opts_;
  AutoPullPeriods periods_;
  AutoPullEnv env_;
  milliseconds backoff_;
  QTimer wait_;
  std::unique_ptr<Session> session_;
  int sessions_ = 0;
  // The RTP tunnel's port and socket of the generation, once a session asked for it: a redial
  // uses them again while the tunnel is in the table, so the server holds one tunnel however
  // often the camera goes away.
  int tunnelPort_ = 0;
  QPointer<QUdpSocket> tunnelSock_;  // owned by the RTP tunnel
  std::string lastError_;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quibo::proxyrun
