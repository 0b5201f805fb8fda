/*
 * Turns the drone link as typed into checked addresses, and those into the engine configurations
 * for the two session roles. Text passes through trimming and strict number parsing first; the
 * address functions then return empty, or 0 for the sink port, when a field is unusable, and
 * droneCfgValid rests on that convention. The configuration builders report no bad input, so a
 * launch should follow a successful droneCfgValid. Nothing here keeps state between calls.
 */
#include "quibo-gui/shell/link.h"

#include <QByteArray>
#include <QUrl>
#include <cctype>

#include "base/host_port.h"
#include "clilog/clilog.h"
#include "proxyrun/rtsp_auth.h"
#include "serverapi/path.h"

namespace quibo::gui {
namespace {

// Empty text is refused, so a blank field never parses as 0. The loop reads unsigned char because
// the ctype functions are undefined for negative values, which bytes above 127 could give.
bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (base == 16 ? !std::isxdigit(c) : !std::isdigit(c)) return false;
  }
  return true;
}

// An unsigned number of at most 32 bits in base 10 or 16, digits only.
bool parseU32(std::string_view s, int base, std::uint32_t& out) {
  if (!allDigits(s, base)) return false;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    // Letters map to 10 to 15 in either case: 'F' becomes 'f', and 'f' - 'a' + 10 is 15.
    const int d = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after each digit, so v fits 32 bits when the next digit is added and the 64-bit sum
    // cannot wrap, however long the text is. On failure out keeps its old value.
    if (v > 0xffffffffULL) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Removes one occurrence at most, and case matters. substr clamps to the text's length, so an s
// shorter than the prefix just compares unequal.
std::string_view dropPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

// For text of blanks only, b reaches e, the second loop does not run, and the result is empty.
std::string trimmed(const std::string& s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Reads the parts between dots one by one and rebuilds the text from their values, which drops
// leading zeros. Empty doubles as the "not valid" answer that isIPv4 and the address functions
// test for.
std::string canonicalIPv4(const std::string& s) {
  const std::string t = trimmed(s);
  std::string out;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = t.find('.', start);
    // Without a further dot the part is the rest of the text. A doubled or trailing dot gives an
    // empty part, which parseU32 refuses.
    const std::string_view part =
        std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::uint32_t v = 0;
    // Digits only: a sign, a blank or a hexadecimal spelling is no address part.
    if (part.size() > 3 || !parseU32(part, 10, v) || v > 255) return "";
    if (++parts > 4) return "";
    if (!out.empty()) out += '.';
    out += std::to_string(v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Too few parts end the loop normally and are caught here: "10.0.1" leaves with parts at 3.
  return parts == 4 ? out : "";
}

bool isIPv4(const std::string& s) { return !canonicalIPv4(s).empty(); }

bool isPort(const std::string& s) {
  std::uint32_t v = 0;
  return parseU32(trimmed(s), 10, v) && v >= 1 && v <= 65535;
}

// The port must be a number, so a service name fails, and the host may not be empty, though its
// spelling is not checked.
bool isHostPort(const std::string& s) {
  std::string host, port;
  return SplitHostPort(trimmed(s), host, port) && !host.empty() && isPort(port);
}

bool isDroneRTSPAddr(const std::string& s) {
  const std::string t = trimmed(s);
  if (t.empty() || !proxyrun::ParseDroneRTSPAddr(t).has_value()) return false;
  // A port, where one is written, is 1 to 65535 (the parser lets 0 through).
  if (t.find("://") != std::string::npos) {
    const QUrl u(QString::fromStdString(t));
    // port() is -1 when the URL names none, which passes; only a written 0 is refused here. QUrl
    // itself marks a port above 65535 as invalid.
    return u.isValid() && u.port() != 0;
  }
  std::string host, port;
  // Text that does not split into host and port has no port to check, so the parser's acceptance
  // above decides.
  return !SplitHostPort(t, host, port) || isPort(port);
}

std::string droneMavAddr(const DroneLink& d) {
  if (d.droneAdv) return isHostPort(d.droneMav) ? trimmed(d.droneMav) : "";
  const std::string ip = canonicalIPv4(d.droneIP);
  return ip.empty() ? "" : ip + ":" + kDroneMavPort;
}

std::string droneRTSPAddr(const DroneLink& d) {
  if (d.droneAdv) return isDroneRTSPAddr(d.droneRTSPManual) ? trimmed(d.droneRTSPManual) : "";
  const std::string ip = canonicalIPv4(d.droneIP);
  if (ip.empty() || !isPort(d.droneRTSPPort)) return "";
  return ip + ":" + trimmed(d.droneRTSPPort);
}

// 0 can stand for "not usable" because isPort refuses it as a real value.
int rtpSinkPortNum(const DroneLink& d) {
  std::uint32_t v = 0;
  return isPort(d.rtpSinkPort) && parseU32(trimmed(d.rtpSinkPort), 10, v) ? static_cast<int>(v)
                                                                           : 0;
}

// Any other videoMode text, not only "rtsp", means pulling the video from the drone.
bool sinkMode(const DroneLink& d) { return d.videoMode == "sink"; }

std::string codecWord(const std::string& codec) {
  return QByteArray::fromStdString(codec).toLower() == "h265" ? "h265" : "h264";
}

// Only the proxy role talks to the drone, so other roles pass whatever the fields hold. In sink
// mode the RTSP fields are not looked at, and in RTSP mode the sink port is not.
bool droneCfgValid(const std::string& role, const DroneLink& d) {
  if (role != "proxy") return true;
  if (droneMavAddr(d).empty()) return false;
  return sinkMode(d) ? rtpSinkPortNum(d) != 0 : !droneRTSPAddr(d).empty();
}

// Repeats the decisions of droneCfgValid field by field to name the first problem, MAVLink before
// video. The two must change together, or a link could be refused without a reason shown.
std::string droneCfgProblem(const std::string& role, const DroneLink& d) {
  if (role != "proxy") return "";
  if (d.droneAdv) {
    if (trimmed(d.droneMav).empty()) return "Enter the drone's MAVLink address";
    if (!isHostPort(d.droneMav)) return "Drone MAVLink needs host:port, port 1-65535";
  } else {
    if (trimmed(d.droneIP).empty()) return "Enter the drone's IP address";
    if (!isIPv4(d.droneIP)) return "Drone IP is not a valid IPv4 address";
  }
  if (sinkMode(d)) return rtpSinkPortNum(d) != 0 ? "" : "RTP sink port must be 1-65535";
  // The IP was already checked above, so in the simple form only the port can still spoil the RTSP
  // address.
  if (!d.droneAdv) return isPort(d.droneRTSPPort) ? "" : "RTSP port must be 1-65535";
  if (trimmed(d.droneRTSPManual).empty()) return "Enter the drone's RTSP address";
  if (!isDroneRTSPAddr(d.droneRTSPManual)) return "Drone RTSP address is not valid";
  return "";
}

// Hexadecimal wins whenever it fits: "10" is session 16. The text is not trimmed, so surrounding
// blanks make it invalid.
Result<std::uint32_t> parseSessionHex(const std::string& text) {
  std::uint32_t v = 0;
  if (parseU32(dropPrefix(dropPrefix(text, "0x"), "0X"), 16, v)) return v;
  // Reached by digits too large as hexadecimal: "1234567890" exceeds 32 bits in base 16 but fits
  // in base 10.
  if (parseU32(text, 10, v)) return v;
  return clilog::Errorf("invalid session id %q", text);
}

std::string decodeAPIKey(const std::string& text) {
  if (text.size() % 2 != 0 || !allDigits(text, 16)) return text;
  const std::size_t n = text.size() / 2;
  // n counts decoded bytes, so 32, 64 or 128 characters are decoded; hexadecimal text of another
  // length is used as the key unchanged.
  if (n != 16 && n != 32 && n != 64) return text;
  return QByteArray::fromHex(QByteArray::fromStdString(text)).toStdString();
}

std::string detectIngestURL(const std::string& server, const std::string& deployment_id) {
  // Trailing slashes go first, so the join below leaves exactly one.
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The id is one path segment, whatever it holds: "/" or "?" must not retarget the upload.
  return base + "/api/deployments/" + serverapi::EscapePathSegment(deployment_id) +
         "/detection-frame";
}

// Fills the common fields, then exactly one kind of video: the RTP sink or the RTSP pull. The
// fields of the kind not chosen stay at their defaults.
proxyrun::Config proxyConfigFor(const SessionValues& s, const DroneLink& d,
                                const LocalEndpoints& ep, proxyrun::ObservationQueue obs,
                                proxyrun::LocationQueue loc) {
  proxyrun::Config c;
  c.RelayAddr = s.relayAddr;
  c.SessionID = s.session;
  c.APIKey = s.apiKey;
  c.SensorObservations = std::move(obs);
  c.LocationReports = std::move(loc);
  c.MavlinkListen = ep.relayMavlinkListen;
  c.DroneMavlink = droneMavAddr(d);
  c.MavlinkLog = "none";
  c.NACKBudgetFrac = 0.2;
  c.NACKBootstrapPPS = 60;
  c.DetectIngestURL = s.detectIngestURL;
  if (sinkMode(d)) {
    c.RTPSinkPort = rtpSinkPortNum(d);
    c.RTPCodec = codecWord(d.rtpCodec);
    return c;
  }
  const std::string rtsp = droneRTSPAddr(d);
  // Without a usable RTSP address automatic pulling stays unset, while the MAVLink settings
  // already made are still returned.
  if (rtsp.empty()) return c;
  c.AutoPullVideo = true;
  c.AutoPullTransport = "tcp";
  // droneRTSPAddr returns plain text, so it is parsed again to get the address, path and login as
  // the separate fields the engine takes.
  Result<proxyrun::DroneRTSPAddr> parts = proxyrun::ParseDroneRTSPAddr(rtsp);
  if (!parts) {
    clilog::Logf(
        "[drone-cfg] resolved RTSP target failed re-parse (should not happen, validated "
        "already): %v",
        parts.error());
    return c;
  }
  c.DroneRTSP = parts->hostPort;
  c.DroneRTSPPath = parts->path;
  c.DroneRTSPUser = parts->user;
  c.DroneRTSPPass = parts->pass;
  return c;
}

// Takes no DroneLink: the operator side reaches the drone through the relay, and its local
// addresses come from ep alone.
clientrun::Config clientConfigFor(const SessionValues& s, const LocalEndpoints& ep) {
  using namespace std::chrono_literals;
  clientrun::Config c;
  c.RelayAddr = s.relayAddr;
  c.SessionID = s.session;
  c.APIKey = s.apiKey;
  c.MavlinkListen = ep.clientMavlinkListen;
  c.GCSMavlink = ep.clientGCSMavlink;
  c.RTSPListen = ep.clientRTSPListen;
  c.MavlinkLog = "none";
  c.RTPBuffer = 100ms;
  c.EnableNACK = false;
  c.NACKReorderWindow = 75ms;
  c.FECPayloadType = 124;
  c.OperatorUserID = s.operatorUserID;
  return c;
}

}  // namespace quibo::gui
