// The three emitters' real runs.
#include "quibo-gui/sim/emitters.h"

#include "simulator/camera_sim.h"
#include "simulator/drone.h"
#include "videofeed/videofeed.h"

namespace quibo::gui {

Result<void> runCameraEmitter(const ScopePtr& scope, const LocalEndpoints& ep) {
  return simulator::runCameraSim(scope, ep.simCameraListen);
}

Result<void> runTelemetryEmitter(const ScopePtr& scope, const LocalEndpoints& ep) {
  return simulator::RunDroneMAVLink(scope, ep.simDroneListen, ep.simDroneDest);
}

Result<void> runVideofeedEmitter(const ScopePtr& scope, const LocalEndpoints& ep) {
  return videofeed::Pull(scope, ep.clientRTSPListen);
}

}  // namespace quibo::gui
