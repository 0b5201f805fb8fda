#pragma once

// RTSP through both engines for end-to-end tests: the fake relay server in bridging mode with
// RTSP and SETUP-driven video, the relay engine pointed at a camera, the client engine with its
// local RTSP listener; the engines run as an EnginePair. FFmpegRTSPPlay is a ground station on
// the client's listener.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>
#include <string>
#include <vector>

#include "clientrun/clientrun.h"
#include "proxyrun/proxyrun.h"
#include "support/engine_pair.h"
#include "support/fake_relay_server.h"

namespace quibo::testsupport {

struct RTSPSessionOptions {
  std::string camera;         // the camera's host:port (the relay's DroneRTSP)
  quint16 listen_port = 0;    // the client's RTSP listener; 0: a free one
  bool auto_pull = false;     // the relay pulls the camera itself while no ground station plays
  std::string auto_pull_transport = "tcp";
  std::string path = "/test";
  std::string user, pass;     // the camera's credentials for the auto-pull
  quint16 auto_pull_port = 0;  // the auto-pull's local RTP port; 0: a free one
  quint16 auto_pull_ground_port = 0;  // where the client writes the auto-pull's video; 0: free
  // The auto-pull's keep-alive period when the camera announces no shorter time-out (the
  // program's is 20 s); short, so that a short run tries it.
  int auto_pull_keepalive_ms = 2000;
};

class RTSPSession {
 public:
  explicit RTSPSession(const RTSPSessionOptions& opts);
  ~RTSPSession();  // Stop
  RTSPSession(const RTSPSession&) = delete;
  RTSPSession& operator=(const RTSPSession&) = delete;

  // Waits until both engines registered and the client listens.
  bool WaitReady(int timeout_ms = 15000);
  quint16 ListenPort() const { return listen_port_; }
  quint16 AutoPullPort() const { return auto_pull_port_; }
  quint16 AutoPullGroundPort() const { return auto_pull_ground_port_; }
  QString Url(const std::string& userinfo = {}) const;  // rtsp://[userinfo@]127.0.0.1:port/path
  FakeRelayServer& Server() { return server_; }

  std::optional<proxyrun::ProxyStatus> LastRelayStatus() const {
    return engines_.LastRelayStatus();
  }
  std::optional<clientrun::ClientStatus> LastClientStatus() const {
    return engines_.LastClientStatus();
  }
  bool Stop() { return engines_.Stop(); }

 private:
  RTSPSessionOptions opts_;
  FakeRelayServer server_;
  quint16 listen_port_ = 0;
  quint16 auto_pull_port_ = 0;
  quint16 auto_pull_ground_port_ = 0;
  EnginePair engines_;
};

struct RTSPPlayResult {
  int exit_code = -1;           // -1: did not finish in time (killed)
  std::size_t frames = 0;       // frames decoded
  QByteArray err;               // ffmpeg's messages
};

// `ffmpeg -rtsp_transport <transport> [-min_port P -max_port P+1] -i url -frames:v frames
// -f framemd5 -`, run to its end. At loglevel "trace" err holds every line of the server's
// replies (as `line='...'`).
RTSPPlayResult FFmpegRTSPPlay(const QString& url, const QString& transport, int frames,
                              int timeout_ms = 60000, quint16 min_port = 0,
                              const QString& loglevel = "error");

// A TCP port that was free a moment ago.
quint16 FreeTCPPort();

}  // namespace quibo::testsupport
