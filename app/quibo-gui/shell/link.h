#pragma once

// The relay session's settings and texts without any widget: the drone-link record with its
// checks and derived addresses, the two decoders of the connection info, and the engine
// configurations a session is launched with. The relay tab edits and launches them; the mesh-only
// forwarding decodes its connection info with the same decoders.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "clientrun/clientrun.h"
#include "proxyrun/proxyrun.h"
#include "quibo-gui/shell/endpoints.h"

namespace quibo::gui {

// The MAVLink port of the simple form.
inline constexpr char kDroneMavPort[] = "14550";

// Where the drone's MAVLink and video are, as the user typed them.
struct DroneLink {
  std::string droneIP = "192.168.0.203";  // simple form
  std::string droneRTSPPort = "554";      // simple form
  bool droneAdv = false;                  // the advanced form is in use
  std::string droneMav;                   // advanced form: host:port
  std::string droneRTSPManual;            // advanced form: host:port or an rtsp URL
  std::string videoMode = "rtsp";         // "rtsp" or "sink"
  std::string rtpSinkPort = "11500";
  std::string rtpCodec = "h264";

  friend bool operator==(const DroneLink&, const DroneLink&) = default;
};

// Checks; each trims surrounding white space first.
// Four dot-separated parts of one to three decimal digits, each 0 to 255.
bool isIPv4(const std::string& s);
bool isPort(const std::string& s);
bool isHostPort(const std::string& s);
bool isDroneRTSPAddr(const std::string& s);

std::string trimmed(const std::string& s);
// A valid IPv4 text as plain dotted decimal ("192.168.001.020" -> "192.168.1.20"); empty when
// the text is not valid.
std::string canonicalIPv4(const std::string& s);

std::string droneMavAddr(const DroneLink& d);
std::string droneRTSPAddr(const DroneLink& d);
int rtpSinkPortNum(const DroneLink& d);
bool sinkMode(const DroneLink& d);
// "h265" when the codec text is h265 in any case, else "h264".
std::string codecWord(const std::string& codec);
bool droneCfgValid(const std::string& role, const DroneLink& d);
// Why droneCfgValid does not hold, in one short line; empty when it holds.
std::string droneCfgProblem(const std::string& role, const DroneLink& d);

// The session id of the connection info: hexadecimal (one "0x" and one "0X" prefix removed),
// else decimal, 32 bits at most.
Result<std::uint32_t> parseSessionHex(const std::string& text);
// The session key: the raw bytes of 16, 32 or 64 hexadecimal-encoded bytes, else the text.
std::string decodeAPIKey(const std::string& text);

// The detection-frame upload address of a deployment on a server.
std::string detectIngestURL(const std::string& server, const std::string& deployment_id);

// What a launch hands the engine of its role besides the fixed defaults.
struct SessionValues {
  std::string relayAddr;
  std::uint32_t session = 0;
  std::string apiKey;
  std::string operatorUserID;
  std::string detectIngestURL;
};

proxyrun::Config proxyConfigFor(const SessionValues& s, const DroneLink& d,
                                const LocalEndpoints& ep, proxyrun::ObservationQueue obs,
                                proxyrun::LocationQueue loc);
clientrun::Config clientConfigFor(const SessionValues& s, const LocalEndpoints& ep);

}  // namespace quibo::gui
