#pragma once

// The sender behind a held pad button: MAVLink frames on a period while the button is held,
// then three stop frames. It runs on the calling thread's event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/scope.h"

namespace quibo::gui {

class OwnSenders;

// One finished frame for an 8-bit sequence number.
using frameBuilder = std::function<Bytes(std::uint8_t seq)>;

// MANUAL_CONTROL with the four axes, buttons 0, to system 1.
frameBuilder manualFrame(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t r);
// COMMAND_LONG 203 (DO_DIGICAM_CONTROL) with p1..p4, the rest 0, to system 1 component 0.
frameBuilder digicamFrame(float p1, float p2, float p3, float p4);

struct streamTiming {
  std::chrono::milliseconds period{40};   // between active frames; the first leaves after one
  std::chrono::milliseconds stopGap{15};  // after each of the three stop frames
};

// Sends active frames to address ("host:port", UDP) every period until scope ends, then three
// stop frames; the sequence number starts at 0 and goes up by one per frame. Returns when the
// last stop frame is out. An address that does not resolve ends it silently; a failed connect
// logs "mavstream dial: %v". Write errors are ignored. The socket is noted in own (when given)
// while it is open.
void streamMavFrames(const ScopePtr& scope, const std::string& address, const frameBuilder& active,
                     const frameBuilder& stop, streamTiming timing = {}, OwnSenders* own = nullptr);

// The one-shot senders' burst: three COMMAND_LONG 203 frames from component 190 with p1..p7,
// sequence numbers 0, 1, 2, a pause after each. A failed connect logs "<what> dial: %v" and
// returns false. The socket is noted in own as above.
bool sendDigicamBurst(const std::string& address, const char* what, float p1, float p2,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(40),
                      OwnSenders* own = nullptr);

}  // namespace quibo::gui
