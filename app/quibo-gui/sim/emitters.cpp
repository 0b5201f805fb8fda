// The three emitters' real runs.
#include "quibo-gui/sim/emitters.h"

#include <memory>
#include <string>

#include "simulator/camera_sim.h"
#include "simulator/drone.h"
#include "videofeed/videofeed.h"

namespace quibo::gui {

Result<void> runCameraEmitter(const ScopePtr& scope, const LocalEndpoints& ep,
                              const EmitterReport&) {
  // The report parameter stays unnamed because this emitter has no running failures to pass on;
  // its outcome is the returned Result.
  return simulator::runCameraSim(scope, ep.simCameraListen);
}

Result<void> runTelemetryEmitter(const ScopePtr& scope, const LocalEndpoints& ep,
                                 const EmitterReport&) {
  return simulator::RunDroneMAVLink(scope, ep.simDroneListen, ep.simDroneDest);
}

Result<void> runVideofeedEmitter(const ScopePtr& scope, const LocalEndpoints& ep,
                                 const EmitterReport& report) {
  videofeed::PullOptions opts;
  // Status comes with every drained datagram: only a change of the reason is reported.
  auto last = std::make_shared<std::string>();
  // Copies of this callback must compare against one string, hence the shared pointer. It starts
  // empty, so the errors "", "x", "x", "" give two reports: "x", then "" for working again.
  opts.onStatus = [report, last](const videofeed::PullStatus& s) {
    if (s.lastError == *last) return;
    *last = s.lastError;
    // An EmitterReport may be empty, and calling an empty std::function throws.
    if (report) report(s.lastError);
  };
  return videofeed::Pull(scope, ep.clientRTSPListen, std::move(opts));
}

}  // namespace quibo::gui
