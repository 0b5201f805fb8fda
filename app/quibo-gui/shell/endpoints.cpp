/*
 * Overlays a comma-separated list of name=host:port entries on a base set of endpoints. Each entry
 * is trimmed, looked up in kFields and checked by badAddress, then either stored through the
 * field's member pointer or reported in problems. A rejected entry leaves its field as it was and
 * does not stop the rest; when a name is repeated, the last valid entry wins.
 */
#include "quibo-gui/shell/endpoints.h"

#include <QHostAddress>
#include <QString>

#include "base/host_port.h"
#include "clilog/format.h"

namespace quibo::gui {
namespace {

struct field {
  const char* name;
  std::string LocalEndpoints::*member;
  bool listen;  // an empty host means every address
};

constexpr field kFields[] = {
    {"relayMavlinkListen", &LocalEndpoints::relayMavlinkListen, true},
    {"clientMavlinkListen", &LocalEndpoints::clientMavlinkListen, true},
    {"clientGCSMavlink", &LocalEndpoints::clientGCSMavlink, false},
    {"clientRTSPListen", &LocalEndpoints::clientRTSPListen, true},
    {"simCameraListen", &LocalEndpoints::simCameraListen, true},
    {"simDroneListen", &LocalEndpoints::simDroneListen, true},
    {"simDroneDest", &LocalEndpoints::simDroneDest, false},
};

std::string trimmedText(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// Why the value is no address for the field; empty when it is one.
std::string badAddress(const field& f, const std::string& value) {
  std::string host, port;
  if (!SplitHostPort(value, host, port)) return "not host:port";
  if (!ParsePort(port)) return "port not 1-65535";
  // ":14550" is accepted for simDroneListen but gives "no host" for simDroneDest.
  if (host.empty()) return f.listen ? std::string() : "no host";
  QHostAddress ip;
  // QHostAddress parses literal addresses and looks up no names, so "localhost" is rejected.
  if (!ip.setAddress(QString::fromStdString(host))) return "host not an IP address";
  return {};
}

}  // namespace

EndpointsLoad LoadLocalEndpoints(const std::string& entries, LocalEndpoints base) {
  EndpointsLoad out{std::move(base), {}};
  auto problem = [&](const std::string& entry, const std::string& why) {
    out.problems.push_back(
        clilog::Sprintf("[endpoints] %s entry %q ignored: %s", {kEndpointsEnv, entry, why}));
  };
  std::size_t start = 0;
  // The bound includes the size, where substr still gives an empty string. For "a," the second
  // pass starts at 2, finds an empty entry and skips it; start then becomes 3 and the loop ends.
  while (start <= entries.size()) {
    std::size_t comma = entries.find(',', start);
    if (comma == std::string::npos) comma = entries.size();
    const std::string entry = trimmedText(entries.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      problem(entry, "not name=host:port");
      continue;
    }
    const std::string name = trimmedText(entry.substr(0, eq));
    const std::string value = trimmedText(entry.substr(eq + 1));
    const field* f = nullptr;
    for (const field& c : kFields) {
      if (name == c.name) f = &c;
    }
    if (!f) {
      problem(entry, "unknown endpoint name");
      continue;
    }
    if (const std::string why = badAddress(*f, value); !why.empty()) {
      problem(entry, why);
      continue;
    }
    out.endpoints.*(f->member) = value;
  }
  return out;
}

}  // namespace quibo::gui
