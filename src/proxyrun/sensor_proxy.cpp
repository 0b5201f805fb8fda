// The relay generation's sensor pipeline: setup, feed choice and sending.

#include <cstdlib>

#include "clilog/slog.h"
#include "protocol/envelope.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {
namespace {

bool gatewayRequested() {
  const char* v = std::getenv("QUIBO_SENSOR_GATEWAY");
  return v != nullptr && *v != '\0';
}

}  // namespace

void Proxy::initSensorForwarder() {
  if (sensorFwd_ || (!gatewayRequested() && !sensorOpts_.SensorObservations)) return;
  const std::string path = sensorOutboxPath();
  auto box = openSensorOutbox(path, clock_);
  if (!box) {
    clilog::Slog(clilog::Level::Error, "sensor outbox open failed — store-and-forward DISABLED",
                 {{"path", path}, {"err", box.error()}});
    return;
  }
  sensorForwarderEnv env;
  env.send = [this](const std::string& kind, ByteView payload) {
    return sendOutboxPayload(kind, payload);
  };
  env.linkUp = [this] { return registered_; };
  env.recentWindow = periods_.sensor_replay_window;
  env.aliveMargin = periods_.sensor_alive_margin;
  env.clock = &clock_;
  env.onBuffered = sensorOpts_.Seams.OnBuffered;
  sensorFwd_ = std::make_unique<sensorForwarder>(std::move(*box), std::move(env));
  clilog::Slog(clilog::Level::Info, "sensor store-and-forward enabled", {{"outbox", path}});
}

void Proxy::runSensorGateway() {
  if (!sensorFwd_) return;
  sensorFwd_->StartPruneLoop(periods_.sensor_prune);
  if (sensorOpts_.SensorObservations) {
    sensorFwd_->StartFeed(sensorOpts_.SensorObservations, sensorOpts_.LocationReports);
    return;
  }
  // No queues from the shell: the relay reads a USB companion radio itself.
  gatewayObs_ = std::make_shared<BoundedQueue<protocol::SensorObservation>>(kSensorDrainMax);
  sensorFwd_->StartFeed(gatewayObs_, nullptr);
  sensorGateway_ = std::make_unique<sensorGateway>(gatewayObs_, sensorOpts_.Seams.Gateway);
}

Result<void> Proxy::sendOutboxPayload(const std::string& kind, ByteView payload) {
  const std::uint8_t type =
      kind == "location" ? protocol::TypeLocationReport : protocol::TypeSensorObservation;
  return sendV2Control(protocol::Packet{type, sessionID_, Bytes(payload.begin(), payload.end())});
}

}  // namespace quibo::proxyrun
