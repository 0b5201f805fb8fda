/*
 * Wires a fake relay server, a relay engine and a client engine into one video path over loopback.
 * The constructor picks the ports, sets the server's video behaviour, fills in both engine
 * configurations and starts the engines last, so the server knows how to treat video before an
 * engine reaches it. WaitReady then follows the tunnels from creation to registration.
 */
#include "support/video_session.h"

#include <string>

#include "support/udp_peer.h"

namespace quibo::testsupport {

namespace {

constexpr std::uint32_t kVideoSession = 0x7E1E0C01;
const std::string kVideoKey = "video-session-key";

std::string VideoLoopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

VideoSession::VideoSession(const VideoSessionOptions& opts)
    : sink_port_(FreeUDPPort()),
      ground_port_(opts.ground_port != 0 ? opts.ground_port : FreeUDPPort()) {
  server_.KeepDatagrams(opts.keep_datagrams);
  // The MAVLink tunnels of the pairing go to ports nobody uses here: only the video matters.
  EnginePairConfigs cfg = BridgedEnginePair(server_, kVideoSession, kVideoKey, opts.server_port);
  FakeVideoConfig video;
  video.client_local_ports = {ground_port_};
  // An explicit drop function wins over loss_percent; with neither, the default of FakeVideoConfig
  // stands.
  if (opts.drop) {
    video.drop = opts.drop;
  } else if (opts.loss_percent > 0) {
    video.drop = FakeLossPattern(opts.loss_percent);
  }
  video.fec = opts.fec;
  video.fec_percentage = opts.fec_percentage;
  video.translate_nacks = opts.nack;
  server_.EnableVideo(video);

  cfg.relay.RTPSinkPort = sink_port_;
  cfg.relay.RTPCodec = "h264";
  cfg.relay.OnSinkStatus = [this](proxyrun::SinkStatus s) {
    // The hook runs on an engine's thread while a test may be reading the list through
    // SinkStatuses.
    std::lock_guard<std::mutex> lock(mu_);
    sink_statuses_.push_back(s);
  };

  cfg.client.RTSPListen = VideoLoopback(FreeUDPPort());
  cfg.client.RTPBuffer = opts.jitter;
  cfg.client.EnableNACK = opts.nack;
  cfg.client.NACKReorderWindow = std::chrono::milliseconds(75);
  cfg.client.FECPayloadType = opts.fec ? 124 : 0;
  if (opts.client_rtp_stats.count() > 0) cfg.client.periods.rtp_stats = opts.client_rtp_stats;

  engines_.Start(std::move(cfg));
}

VideoSession::~VideoSession() { Stop(); }

std::uint32_t VideoSession::SessionID() const { return kVideoSession; }

bool VideoSession::WaitReady(int timeout_ms) {
  FakeVideoTunnel pair;
  if (!server_.WaitForVideo(
          [&](const FakeVideoStats& s) {
            // The tunnel ids are known only once the server lists a pair, and the registration
            // waits below need them.
            if (s.tunnels.empty()) return false;
            pair = s.tunnels.front();
            return true;
          },
          timeout_ms)) {
    return false;
  }
  // Each of the three waits gets the full timeout_ms, so the default of 15000 can add up to about
  // 45 s.
  return server_.WaitForTunnelRegistered(1, static_cast<std::uint8_t>(pair.relay_tunnel_id),
                                         timeout_ms) &&
         server_.WaitForTunnelRegistered(2, static_cast<std::uint8_t>(pair.client_tunnel_id),
                                         timeout_ms);
}

std::vector<proxyrun::SinkStatus> VideoSession::SinkStatuses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sink_statuses_;
}

}  // namespace quibo::testsupport
