// The console's lines for sensor readings, uploads and positions (console only, no run log).
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/double_text.h"
#include "base/utf8.h"
#include "clilog/format.h"
#include "protocol/geo.h"
#include "quibo-gui/mesh/frame.h"

namespace quibo::gui {
namespace {

// The measurements a node kind is expected to report, in display order. The arrays are static
// because the returned span only points at them. An unknown kind gets an empty roster, and its
// channels are then listed as they come.
std::span<const std::string_view> measurementRoster(const std::string& kind) {
  static constexpr std::array<std::string_view, 9> kBeacon = {
      "air_temp",      "humidity",         "pressure",
      "battery",       "battery_volts",    "significant_wave_height",
      "dominant_wave_period", "drift_speed", "heading"};
  static constexpr std::array<std::string_view, 4> kGateway = {"air_temp", "humidity", "pressure",
                                                               "altitude"};
  static constexpr std::array<std::string_view, 6> kRepeater = {
      "air_temp", "humidity", "pressure", "altitude", "battery", "battery_volts"};
  if (kind == "beacon") return kBeacon;
  if (kind == "gateway") return kGateway;
  if (kind == "repeater") return kRepeater;
  return {};
}

// These two are kept out of the value list because the line ends with the position.
bool isPosition(const std::string& id) { return id == "latitude" || id == "longitude"; }
// The type of such a channel is no unit, so it isn't printed after the value.
bool isFlag(const std::string& type) { return type == "role" || type == "bool"; }

void piece(std::string& out, std::string_view text) {
  if (!out.empty()) out += ", ";
  out += text;
}

// Does nothing without a line sink. The final false keeps the line out of the run log, and the
// text is scrubbed because it can hold names received by radio.
void emitLine(MeshFrameContext& c, std::string level, std::string source, const std::string& text) {
  if (!c.line) return;
  const Clock& clock = c.clock ? *c.clock : SystemClock();
  c.line(MeshLine{meshClockText(clock.WallNanos()), std::move(level), std::move(source),
                  utf8::Scrub(text), false});
}

std::string nodeName(const MeshFrameContext& c, const std::string& nodeID) {
  return c.model ? c.model->NodeName(nodeID) : std::string();
}

// Level and suffix shared by the upload and location lines.
void logUploadLine(MeshFrameContext& c, std::string base, bool queued) {
  // Only the drone-side relay reads the queues; a client session forwards nothing.
  if (meshViaDroneRelay(c)) base += "  (via drone relay)";
  // A full queue outranks a link that is down: a dropped item is lost, while a buffered one still
  // waits in the queue. A missing cloudUp flag counts as down.
  std::string level = "info";
  if (!queued) {
    level = "warn";
    base += "  (DROPPED — forward queue full)";
  } else if (!(c.cloudUp && c.cloudUp->load())) {
    level = "warn";
    base += "  (link down — buffering)";
  }
  emitLine(c, std::move(level), "cloud", base);
}

}  // namespace

// Builds "label · values · position". The values come in three groups: the roster in fixed order,
// then other measurements in the order received, then the flags. A gateway that reports only
// humidity still shows air_temp, pressure and altitude, each with a dash.
std::string formatTelemetryValues(const std::string& name, const protocol::SensorObservation& o) {
  const std::string label = name.empty() ? o.NodeID : name + " " + o.NodeID;
  // Points into o.Channels, which outlives the map. If an ID occurs twice, the later channel is
  // the one shown for the roster.
  std::unordered_map<std::string, const protocol::SensorChannel*> byID;
  for (const protocol::SensorChannel& c : o.Channels) {
    if (!isPosition(c.ID)) byID[c.ID] = &c;
  }
  const std::span<const std::string_view> roster = measurementRoster(o.Kind);
  std::string text;
  for (std::string_view id : roster) {
    auto it = byID.find(std::string(id));
    // An expected measurement that is absent gets a dash, so a silent sensor is visible and the
    // columns keep their order.
    if (it == byID.end()) {
      piece(text, std::string(id) + " —");
      continue;
    }
    const protocol::SensorChannel& c = *it->second;
    std::string p = c.ID + " " + PlainDouble(c.Value);
    if (!isFlag(c.Type)) p += " " + c.Type;
    piece(text, p);
  }
  const auto inRoster = [&](const std::string& id) {
    for (std::string_view r : roster) {
      if (r == id) return true;
    }
    return false;
  };
  // Whatever the roster doesn't know is still shown, so a new sensor type needs no change here.
  for (const protocol::SensorChannel& c : o.Channels) {
    if (inRoster(c.ID) || isPosition(c.ID) || isFlag(c.Type)) continue;
    piece(text, c.ID + " " + PlainDouble(c.Value) + " " + c.Type);
  }
  for (const protocol::SensorChannel& c : o.Channels) {
    if (isFlag(c.Type)) piece(text, c.ID + " " + PlainDouble(c.Value));
  }
  // Only possible with an empty roster, since each roster entry adds at least its dash.
  if (text.empty()) text = "(no channels)";

  std::string position = "—";
  const protocol::GeoLocation loc = protocol::ExtractLocation(o.Channels);
  if (loc.Valid) {
    // The sign becomes a letter: -33.5 prints as "33.5000°S". Zero counts as N or E.
    position = clilog::Format("%.4f°%s %.4f°%s", std::fabs(loc.Lat), loc.Lat >= 0 ? "N" : "S",
                              std::fabs(loc.Lon), loc.Lon >= 0 ? "E" : "W");
  }
  return label + " · " + text + " · " + position;
}

void logTelemetryRead(MeshFrameContext& c, const std::string& nodeID,
                      const protocol::SensorObservation& o) {
  emitLine(c, "info", "read", "↓ " + formatTelemetryValues(nodeName(c, nodeID), o));
}

void logCloudUpload(MeshFrameContext& c, const std::string& nodeID, bool queued,
                    const protocol::SensorObservation& o) {
  logUploadLine(c, "↑ " + formatTelemetryValues(nodeName(c, nodeID), o), queued);
}

// Unlike the reading lines, this one shows the ID only when the node has no name, and the
// coordinates keep their sign.
void logLocationReport(MeshFrameContext& c, const std::string& nodeID, bool queued, double lat,
                       double lon) {
  std::string name = nodeName(c, nodeID);
  if (name.empty()) name = nodeID;
  logUploadLine(c, "↑ location " + name + clilog::Format("  %.5f, %.5f", lat, lon), queued);
}

}  // namespace quibo::gui
