/*
 * Sets up a loopback RTSP path through a relay server and two engines, and runs ffmpeg as a player
 * on it. The constructor settles the ports first, then prepares the server, fills in both engine
 * configurations and starts the engines last. A test calls WaitReady before it hands Url() to a
 * player.
 */
#include "support/rtsp_session.h"

#include <QTcpServer>

#include "support/ffmpeg_peer.h"
#include "support/linux_peer.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::testsupport {

namespace {

constexpr std::uint32_t kRTSPSession = 0x5E55A554;
const std::string kRTSPKey = "rtsp-session-key";

std::string SessionLoopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Listening on port 0 lets the system choose. The socket closes on return, so another process can
// take the port before the caller binds it; a failed listen gives 0.
quint16 FreeTCPPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

RTSPSession::RTSPSession(const RTSPSessionOptions& opts)
    : opts_(opts),
      listen_port_(opts.listen_port != 0 ? opts.listen_port : FreeTCPPort()),
      auto_pull_port_(opts.auto_pull_port != 0 ? opts.auto_pull_port : FreeUDPPortPair()),
      auto_pull_ground_port_(opts.auto_pull_ground_port != 0 ? opts.auto_pull_ground_port
                                                             : FreeUDPPortPair()) {
  // The MAVLink tunnels of the pairing go to ports nobody uses here.
  EnginePairConfigs cfg = BridgedEnginePair(server_, kRTSPSession, kRTSPKey);
  FakeVideoConfig video;
  video.client_port_from_request = true;
  // Both ports of the pair need an entry: with 40000 for the auto-pull and 50000 on the ground,
  // 40000 maps to 50000 and 40001 to 50001.
  video.client_port_map[auto_pull_port_] = auto_pull_ground_port_;
  video.client_port_map[static_cast<std::uint16_t>(auto_pull_port_ + 1)] =
      static_cast<std::uint16_t>(auto_pull_ground_port_ + 1);
  server_.EnableVideo(video);
  server_.EnableRTSP();

  cfg.relay.DroneRTSP = opts.camera;
  cfg.relay.DroneRTSPPath = opts.path;
  cfg.relay.DroneRTSPUser = opts.user;
  cfg.relay.DroneRTSPPass = opts.pass;
  cfg.relay.AutoPullVideo = opts.auto_pull;
  cfg.relay.AutoPullTransport = opts.auto_pull_transport;
  cfg.relay.AutoPullRTPPort = auto_pull_port_;
  cfg.relay.periods.autopull.keepalive = std::chrono::milliseconds(opts.auto_pull_keepalive_ms);

  cfg.client.RTSPListen = SessionLoopback(listen_port_);

  engines_.Start(std::move(cfg));
}

// The engines use server_, so they are stopped while it still exists.
RTSPSession::~RTSPSession() { Stop(); }

// Each of the three waits gets the full timeout_ms, so the default of 15 s can add up to 45 s
// before this gives up.
bool RTSPSession::WaitReady(int timeout_ms) {
  if (!server_.WaitForRegisterCount(1, 1, timeout_ms) ||
      !server_.WaitForRegisterCount(2, 1, timeout_ms)) {
    return false;
  }
  // The listener is up once the client's snapshot arrives (it starts with the generation).
  return WaitUntil([this] { return LastClientStatus().has_value(); }, timeout_ms);
}

QString RTSPSession::Url(const std::string& userinfo) const {
  const std::string who = userinfo.empty() ? std::string() : userinfo + "@";
  return QString::fromStdString("rtsp://" + who + "127.0.0.1:" + std::to_string(listen_port_) +
                                opts_.path);
}

RTSPPlayResult FFmpegRTSPPlay(const QString& url, const QString& transport, int frames,
                              int timeout_ms, quint16 min_port, const QString& loglevel) {
  QStringList args = {"-hide_banner", "-nostdin", "-loglevel", loglevel, "-rtsp_transport",
                      transport};
  // Two ports are just enough for one stream's RTP and RTCP, which pins the player to min_port and
  // the port after it.
  if (min_port != 0) {
    args << "-min_port" << QString::number(min_port) << "-max_port"
         << QString::number(min_port + 1);
  }
  args << "-i" << url << "-frames:v" << QString::number(frames) << "-f" << "framemd5" << "-";
  LinuxPeer p;
  RTSPPlayResult r;
  if (!p.Start(QStringLiteral("ffmpeg"), args)) {
    r.err = p.Error().toUtf8();
    return r;
  }
  // On a time-out exit_code keeps its -1, but the frames and messages printed before the kill are
  // still collected below.
  if (p.WaitForFinished(timeout_ms)) {
    r.exit_code = p.ExitCode();
  } else {
    p.Kill();
  }
  const QByteArray out = p.Stdout();
  r.err = p.Stderr();
  r.frames = ParseFrameMD5(out).size();
  return r;
}

}  // namespace quibo::testsupport
