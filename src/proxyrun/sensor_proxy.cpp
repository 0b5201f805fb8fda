// The relay generation's sensor pipeline: setup, feed choice and sending.

#include <cstdlib>

#include "clilog/slog.h"
#include "protocol/envelope.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {
// Any non-empty value switches it on, even "0".
bool sensorGatewayRequested() {
  const char* v = std::getenv("QUIBO_SENSOR_GATEWAY");
  return v != nullptr && *v != '\0';
}

// Does nothing when a forwarder exists or nobody asked for one. If the outbox can't be opened,
// sensorFwd_ stays null and runSensorGateway returns at once, so the relay goes on without this
// pipeline.
void Proxy::initSensorForwarder() {
  if (sensorFwd_ || (!sensorGatewayRequested() && !sensorOpts_.SensorObservations)) return;
  const std::string path = sensorOutboxPath();
  auto box = openSensorOutbox(path, clock_);
  if (!box) {
    clilog::Slog(clilog::Level::Error, "sensor outbox open failed — store-and-forward DISABLED",
                 {{"path", path}, {"err", box.error()}});
    return;
  }
  sensorForwarderEnv env;
  // The callbacks capture this and read its state when called, so the forwarder sees the current
  // link and server time. The proxy must outlive them.
  env.send = [this](const std::string& kind, ByteView payload) {
    return sendOutboxPayload(kind, payload);
  };
  env.linkUp = [this] { return registered_; };
  env.recentWindow = periods_.sensor_replay_window;
  env.aliveMargin = periods_.sensor_alive_margin;
  env.clock = &clock_;
  env.onBuffered = sensorOpts_.Seams.OnBuffered;
  env.serverSeen = [this] { return lastServerWall_; };
  env.replayResume = sensorOpts_.Seams.ReplayResume;
  sensorFwd_ = std::make_unique<sensorForwarder>(std::move(*box), std::move(env));
  // Done at creation, before runSensorGateway can start a feed, so the old note is settled before
  // new sends write their own.
  sensorFwd_->SettleLeftInFlight();  // a relay killed mid-generation left rows in doubt
  clilog::Slog(clilog::Level::Info, "sensor store-and-forward enabled", {{"outbox", path}});
}

void Proxy::runSensorGateway() {
  if (!sensorFwd_) return;
  sensorFwd_->StartPruneLoop(periods_.sensor_prune);
  // Queues given by the shell win, and the relay's own gateway is then not used.
  if (sensorOpts_.SensorObservations) {
    sensorFwd_->StartFeed(sensorOpts_.SensorObservations, sensorOpts_.LocationReports);
    return;
  }
  // No queues from the shell: the relay reads a USB companion radio itself, over the session's
  // link when Start made one.
  ownGateway_ = sensorOpts_.Seams.OwnGateway;
  if (!ownGateway_) {
    ownGateway_ = std::make_shared<sensorOwnGateway>(sensorOpts_.Seams.Gateway, clock_);
    // Set only for a gateway made here, which tells it apart from one passed in.
    ownGatewayMine_ = true;
  }
  ownGateway_->Attach();
  sensorFwd_->StartFeed(ownGateway_->queue(), nullptr);
}

Result<void> Proxy::sendOutboxPayload(const std::string& kind, ByteView payload) {
  // Any kind other than "location" goes out as an observation.
  const std::uint8_t type =
      kind == "location" ? protocol::TypeLocationReport : protocol::TypeSensorObservation;
  return sendV2Control(protocol::Packet{type, sessionID_, Bytes(payload.begin(), payload.end())});
}

}  // namespace quibo::proxyrun
