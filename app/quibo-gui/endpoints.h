#pragma once

// The local addresses the relay tab and the simulator tab use on this machine. The defaults are
// what ground-control software expects; tests and the two-window demo move them so that several
// instances fit on one machine.

#include <string>

namespace quibo::gui {

struct LocalEndpoints {
  // Drone side: where the relay engine listens for the drone's MAVLink.
  std::string relayMavlinkListen = ":14550";
  // Operator side: the client engine's MAVLink endpoint (ground stations and the pads send here),
  // the ground station it forwards to, and its RTSP listener.
  std::string clientMavlinkListen = "127.0.0.1:14551";
  std::string clientGCSMavlink = "127.0.0.1:14550";
  std::string clientRTSPListen = "127.0.0.1:5554";
  // Simulator tab: the test camera, the simulated drone's MAVLink listen address and its fixed
  // telemetry destination. The pads send to clientMavlinkListen; the video pull reads
  // clientRTSPListen.
  std::string simCameraListen = "127.0.0.1:6554";
  std::string simDroneListen = "127.0.0.1:14550";
  std::string simDroneDest = "127.0.0.1:14552";
};

}  // namespace quibo::gui
