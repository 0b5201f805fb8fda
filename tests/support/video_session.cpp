#include "support/video_session.h"

#include <string>

#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::testsupport {

namespace {

constexpr std::uint32_t kVideoSession = 0x7E1E0C01;
const std::string kVideoKey = "video-session-key";

std::string Loopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

VideoSession::VideoSession(const VideoSessionOptions& opts)
    : sink_port_(FreeUDPPort()),
      ground_port_(opts.ground_port != 0 ? opts.ground_port : FreeUDPPort()) {
  server_.SetSessionKey(kVideoSession, kVideoKey);
  server_.KeepDatagrams(opts.keep_datagrams);
  // The MAVLink tunnels of the pairing go to ports nobody uses here: only the video matters.
  FakeBridgeConfig bridge;
  bridge.client_local_port = FreeUDPPort();
  bridge.client_target = Loopback(FreeUDPPort());
  server_.EnableBridge(bridge);
  FakeVideoConfig video;
  video.client_local_ports = {ground_port_};
  if (opts.loss_percent > 0) video.drop = FakeLossPattern(opts.loss_percent);
  video.fec = opts.fec;
  video.fec_percentage = opts.fec_percentage;
  video.translate_nacks = opts.nack;
  server_.EnableVideo(video);

  const std::string relayAddr = Loopback(opts.server_port != 0 ? opts.server_port : server_.Port());
  relay_.RelayAddr = relayAddr;
  relay_.SessionID = kVideoSession;
  relay_.APIKey = kVideoKey;
  relay_.MavlinkListen = Loopback(FreeUDPPort());
  relay_.DroneMavlink = Loopback(FreeUDPPort());
  relay_.MavlinkLog = "none";
  relay_.NoRecording = true;
  relay_.RTPSinkPort = sink_port_;
  relay_.RTPCodec = "h264";
  relay_.OnStatus = [this](proxyrun::ProxyStatus s) {
    std::lock_guard<std::mutex> lock(mu_);
    relay_status_ = std::move(s);
  };
  relay_.OnSinkStatus = [this](proxyrun::SinkStatus s) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_statuses_.push_back(s);
  };

  client_.RelayAddr = relayAddr;
  client_.SessionID = kVideoSession;
  client_.APIKey = kVideoKey;
  client_.MavlinkListen = Loopback(bridge.client_local_port);
  client_.GCSMavlink = bridge.client_target;
  client_.RTSPListen = Loopback(FreeUDPPort());
  client_.MavlinkLog = "none";
  client_.RTPBuffer = opts.jitter;
  client_.EnableNACK = opts.nack;
  client_.NACKReorderWindow = std::chrono::milliseconds(75);
  client_.FECPayloadType = opts.fec ? 124 : 0;
  client_.OnStatus = [this](clientrun::ClientStatus s) {
    std::lock_guard<std::mutex> lock(mu_);
    client_status_ = std::move(s);
  };

  relay_thread_.reset(
      QThread::create([this] { relay_ok_ = proxyrun::Start(relay_scope_, relay_).has_value(); }));
  client_thread_.reset(QThread::create(
      [this] { client_ok_ = clientrun::Start(client_scope_, client_).has_value(); }));
  relay_thread_->start();
  client_thread_->start();
}

VideoSession::~VideoSession() { Stop(); }

std::uint32_t VideoSession::SessionID() const { return kVideoSession; }

bool VideoSession::WaitReady(int timeout_ms) {
  FakeVideoTunnel pair;
  if (!server_.WaitForVideo(
          [&](const FakeVideoStats& s) {
            if (s.tunnels.empty()) return false;
            pair = s.tunnels.front();
            return true;
          },
          timeout_ms)) {
    return false;
  }
  return server_.WaitForTunnelRegistered(1, static_cast<std::uint8_t>(pair.relay_tunnel_id),
                                         timeout_ms) &&
         server_.WaitForTunnelRegistered(2, static_cast<std::uint8_t>(pair.client_tunnel_id),
                                         timeout_ms);
}

std::optional<proxyrun::ProxyStatus> VideoSession::LastRelayStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relay_status_;
}

std::optional<clientrun::ClientStatus> VideoSession::LastClientStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_status_;
}

std::vector<proxyrun::SinkStatus> VideoSession::SinkStatuses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sink_statuses_;
}

bool VideoSession::WaitForRelayStatus(
    const std::function<bool(const proxyrun::ProxyStatus&)>& pred, int timeout_ms) const {
  return WaitUntil(
      [&] {
        auto s = LastRelayStatus();
        return s && pred(*s);
      },
      timeout_ms);
}

bool VideoSession::WaitForClientStatus(
    const std::function<bool(const clientrun::ClientStatus&)>& pred, int timeout_ms) const {
  return WaitUntil(
      [&] {
        auto s = LastClientStatus();
        return s && pred(*s);
      },
      timeout_ms);
}

bool VideoSession::Stop() {
  if (!stopped_) {
    stopped_ = true;
    relay_scope_->Cancel();
    client_scope_->Cancel();
    relay_thread_->wait();
    client_thread_->wait();
  }
  return relay_ok_ && client_ok_;
}

}  // namespace quibo::testsupport
