#pragma once

// The local addresses the relay tab and the simulator tab use on this machine. The defaults are
// what ground-control software expects; tests and the two-window demo move them so that several
// instances fit on one machine.

#include <string>
#include <vector>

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

// The environment variable that moves the endpoints for a whole run, e.g.
// QUIBO_GUI_ENDPOINTS="clientMavlinkListen=127.0.0.1:24551,simDroneListen=127.0.0.1:24560".
inline constexpr char kEndpointsEnv[] = "QUIBO_GUI_ENDPOINTS";

struct EndpointsLoad {
  LocalEndpoints endpoints;
  std::vector<std::string> problems;  // one line per entry that was ignored
};

// Reads comma-separated name=host:port entries over base. Names are the fields above; a host is
// an IP literal (empty only for addresses the program listens on), the port 1 to 65535. A bad
// entry is ignored and said in problems; the others still apply, the last of a name winning.
EndpointsLoad LoadLocalEndpoints(const std::string& entries, LocalEndpoints base = {});

}  // namespace quibo::gui
