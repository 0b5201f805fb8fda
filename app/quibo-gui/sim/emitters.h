#pragma once

// The emitters the tab runs unless a test hands in its own.

#include "quibo-gui/sim/sim.h"

namespace quibo::gui {

// The RTSP test camera on simCameraListen, looping the embedded test pattern.
Result<void> runCameraEmitter(const ScopePtr& scope, const LocalEndpoints& ep,
                              const EmitterReport& report);
// The simulated drone on simDroneListen, sending its telemetry to simDroneDest.
Result<void> runTelemetryEmitter(const ScopePtr& scope, const LocalEndpoints& ep,
                                 const EmitterReport& report);
// The video pull from the client's RTSP listener; reports why its last session failed while it
// tries again.
Result<void> runVideofeedEmitter(const ScopePtr& scope, const LocalEndpoints& ep,
                                 const EmitterReport& report);

}  // namespace quibo::gui
