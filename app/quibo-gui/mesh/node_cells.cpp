/*
 * Turns node records into the texts, colour names and flags of the mesh table's cells, and works
 * out the column widths and the empty-state texts. One snapshot is split into the gateway's own
 * node and the rest, and each node then becomes a row through the per-cell functions. Nothing here
 * reads a clock: the caller passes the time, and using one value for a whole pass keeps counts,
 * badges and ages in agreement. Missing readings become a dash or a flag, never a zero that could
 * pass for a measurement.
 */
#include "quibo-gui/mesh/node_cells.h"

#include <algorithm>

#include <cmath>
#include <string_view>

#include "base/utf8.h"
#include "clilog/format.h"
#include "quibo-gui/kit/textwrap.h"

namespace quibo::gui {

namespace {

// The C locale's digits whatever the user's locale (Qt sets the C library's from it).
template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  return clilog::Format(fmt, args...);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

const char kDash[] = "—";

}  // namespace

// A LastSeen of 0 means never heard and counts as cached. A node exactly as old as the window is
// still live, and so is one whose contact time lies ahead of nowNs.
bool isCached(const sensormesh::Node& n, std::int64_t nowNs) {
  return n.LastSeen == 0 || nowNs - n.LastSeen > kMeshLiveWindowNs;
}

// The letter carries the sign: -33.5 gives 33.5000000°S, and zero counts as north.
std::string fmtMeshLat(double lat) {
  return format("%.7f°%s", std::fabs(lat), lat < 0 ? "S" : "N");
}

std::string fmtMeshLon(double lon) {
  return format("%.7f°%s", std::fabs(lon), lon < 0 ? "W" : "E");
}

std::string fmtAltitude(double alt) { return format("%.0f m", alt); }

// The unit is chosen before rounding, so 59.7 reads "60s" and 7200 reads "2h".
std::string humanAge(double s) {
  if (s < 60) return format("%.0fs", s);
  if (s < 3600) return format("%.0fm", s / 60);
  if (s < 86400) return format("%.0fh", s / 3600);
  return format("%.0fd", s / 3600 / 24);
}

// Keeps only the time of day: 90061 leaves 3661 seconds after midnight and gives 01:01:01Z.
std::string fmtCaptureUTC(std::uint32_t unix) {
  const std::uint32_t day = unix % 86400;
  return format("%02d:%02d:%02dZ", day / 3600, day / 60 % 60, day % 60);
}

// The result points into s.Nodes, so the snapshot must outlive it and its node list must not
// change meanwhile. With an empty SelfID no node is taken as the gateway, even one whose Pub is
// empty too.
meshPartition partitionMesh(const sensormesh::ModelSnapshot& s) {
  meshPartition p;
  p.drifters.reserve(s.Nodes.size());
  for (const sensormesh::Node& n : s.Nodes) {
    if (!s.SelfID.empty() && n.Pub == s.SelfID) {
      p.self = &n;
    } else {
      p.drifters.push_back(&n);
    }
  }
  return p;
}

meshCounts countMesh(const meshPartition& p, std::int64_t nowNs) {
  meshCounts c;
  for (const sensormesh::Node* n : p.drifters) {
    if (isCached(*n, nowNs)) {
      ++c.cached;
    } else {
      ++c.live;
    }
  }
  return c;
}

// Tests for a link target after the word gateway, so "gateway disconnected", set when the model is
// made, does not match.
bool meshSrcConnected(const std::string& source) {
  return startsWith(source, "gateway /") || startsWith(source, "gateway COM") ||
         startsWith(source, "gateway BLE ");
}

std::string meshCellName(const std::string& name, bool self) {
  if (name.empty()) return self ? "(gateway)" : "(unnamed)";
  // Scrubbed first, so the cut is counted on what is drawn and never exceeds the limit.
  const std::string clean = utf8::Scrub(name);
  const QByteArray cut =
      trunc(QByteArray(clean.data(), static_cast<qsizetype>(clean.size())), kMeshNameBytes);
  return std::string(cut.constData(), static_cast<std::size_t>(cut.size()));
}

// The first three chips are present with or without telemetry, which keeps their places fixed;
// wave chips are added only when reported. A height of 1234 mm reads "Hs 1.23m", and a peak period
// of 85 tenths reads "Tp 8.5s".
std::vector<meshChipText> meshCellTelemetry(const sensormesh::Node& n) {
  std::vector<meshChipText> chips;
  if (n.HasTelem) {
    chips.push_back({"thermo", format("%.1f°", n.Temp)});
    chips.push_back({"droplet", format("%.0f%%", n.Hum)});
    chips.push_back({"gauge", format("%.1f", n.Press)});
  } else {
    chips.push_back({"thermo", kDash});
    chips.push_back({"droplet", kDash});
    chips.push_back({"gauge", kDash});
  }
  if (n.HasWaveHeight) chips.push_back({"wave", format("Hs %.2fm", n.SigWaveHeightMm / 1000.0)});
  if (n.HasPeak && n.PeakPeriodDs != 0) {
    chips.push_back({"wave", format("Tp %.1fs", n.PeakPeriodDs / 10.0)});
  }
  return chips;
}

// Maps 3.2 V to 0 and 4.2 V to 1, clamped at both ends, so 3.7 V is about half.
double battLevel(double volts) {
  const double l = volts - 3.2;
  return l < 0 ? 0 : (l > 1 ? 1 : l);
}

// Compares the unrounded voltage: 3.699 V is amber although its text reads "3.70V".
meshColour battColor(double volts) {
  if (volts >= 3.7) return "sage";
  if (volts >= 3.5) return "amber";
  return "danger";
}

meshBatteryCell meshCellBattery(const sensormesh::Node& n) {
  meshBatteryCell b;
  if (!n.HasBatt) {
    b.text = kDash;
    return b;
  }
  // A reported zero is shown as USB power, without the battery glyph; only an absent report gives
  // the dash.
  if (n.BatteryMV == 0) {
    b.text = "USB";
    b.colour = "t2";
    return b;
  }
  const double v = n.BatteryMV / 1000.0;
  b.text = format("%.2fV", v);
  b.glyph = true;
  b.level = battLevel(v);
  b.colour = battColor(v);
  return b;
}

meshPillText meshFixPill(const sensormesh::Node& n) {
  if (!n.HasStatus) return {kDash, "off"};
  if (n.FixValid) return {"3D", "ok"};
  return {"no fix", "bad"};
}

// Either a status or a time record is enough to judge the source; with neither, the pill is off
// rather than bad.
meshPillText timeSrcDesign(const sensormesh::Node& n) {
  if (!n.HasStatus && !n.HasTime) return {kDash, "off"};
  if (n.TimeSrc == 2) return {"GPS", "ok"};
  if (n.TimeSrc == 1) return {"RTC", "warn"};
  return {"uninit", "bad"};
}

meshReadinessCell meshCellReadiness(const sensormesh::Node& n) {
  meshReadinessCell r;
  r.fix = meshFixPill(n);
  r.timeSrc = timeSrcDesign(n);
  r.capture = n.HasTime && n.CaptureUnix != 0 ? fmtCaptureUTC(n.CaptureUnix) : kDash;
  return r;
}

meshPositionCell meshCellPosition(const sensormesh::Node& n, bool cached) {
  meshPositionCell p;
  if (!n.HasPos) {
    p.noFix = true;
    return p;
  }
  p.lines = {fmtMeshLat(n.Lat), fmtMeshLon(n.Lon)};
  if (n.HasAlt) p.altitude = fmtAltitude(n.Alt);
  p.lastKnown = cached;
  return p;
}

// Stricter than the other nodes' cell: a stored position without a valid fix gives a dash, and
// there is no last-known marking.
meshPositionCell meshSelfCellPosition(const sensormesh::Node& n) {
  meshPositionCell p;
  if (!n.HasPos || !n.FixValid) {
    p.dash = true;
    return p;
  }
  p.lines = {fmtMeshLat(n.Lat), fmtMeshLon(n.Lon)};
  if (n.HasAlt) p.altitude = fmtAltitude(n.Alt);
  return p;
}

// A live node has its age in the main text. A cached one has a dash there and the age below it,
// except that a node never heard gets a second dash instead of an age counted from zero.
meshAgeCell meshCellAge(const sensormesh::Node& n, std::int64_t nowNs) {
  meshAgeCell a;
  // A clock stepped back leaves the newest contact "0s" old, not a negative age.
  const double secs = n.LastSeen > nowNs ? 0 : static_cast<double>(nowNs - n.LastSeen) / 1e9;
  if (!isCached(n, nowNs)) {
    a.live = true;
    a.text = format("%.0fs", secs);
    return a;
  }
  a.text = kDash;
  a.sub = n.LastSeen == 0 ? std::string(kDash) : "last " + humanAge(secs);
  return a;
}

// The cached flag and the age cell both derive from the same nowNs, so the badge and the age
// cannot disagree.
meshRowCells meshRow(const sensormesh::Node& n, bool self, std::int64_t nowNs) {
  meshRowCells r;
  r.cached = isCached(n, nowNs);
  r.self = self;
  r.node.name = meshCellName(n.Name, self);
  r.node.id = utf8::Scrub(n.Pub);
  r.node.live = !r.cached;
  r.node.self = self;
  r.node.repeater = !self && n.HasRole && n.Role == 2;
  r.node.status = r.cached ? "Cached" : "Live";
  r.position = self ? meshSelfCellPosition(n) : meshCellPosition(n, r.cached);
  r.telemetry = meshCellTelemetry(n);
  r.battery = meshCellBattery(n);
  r.readiness = meshCellReadiness(n);
  r.age = meshCellAge(n, nowNs);
  return r;
}

// Spare width and squeezing exclude each other: at or above the natural width t is 1 and the spare
// is shared by weight, below it the spare is 0. A column with floor 100 and squeezed width 60 gets
// 80 when t is 0.5. Below the least width t stays 0, so the columns together are wider than the
// given width.
std::array<meshColSpan, 6> meshCols(float width) {
  float base = 0, weightSum = 0;
  for (const meshColumn& c : kMeshColumns) {
    base += c.floor;
    weightSum += c.weight;
  }
  const float n = static_cast<float>(kMeshColumns.size());
  float extra = width - ((n - 1) * kMeshColGap + base);
  // Written as a negation so that a NaN width also gives no spare.
  if (!(extra > 0)) extra = 0;
  std::array<meshColSpan, 6> out{};
  // Below the floors the squeezable columns shrink together, evenly, down to their least.
  const float natural = meshColsNaturalWidth(), least = meshColsMinWidth();
  float t = 1;
  if (width < natural) t = std::clamp((width - least) / (natural - least), 0.0f, 1.0f);
  float x = 0;
  // The result has six slots, so kMeshColumns must not hold more entries than that.
  for (std::size_t i = 0; i < kMeshColumns.size(); ++i) {
    const meshColumn& c = kMeshColumns[i];
    float w = c.squeezed + (c.floor - c.squeezed) * t;
    if (weightSum > 0 && kMeshColumns[i].weight > 0) w += kMeshColumns[i].weight * extra / weightSum;
    out[i] = {x, w};
    x += w + kMeshColGap;
  }
  return out;
}

float meshColsMinWidth() {
  float base = 0;
  for (const meshColumn& c : kMeshColumns) base += c.squeezed;
  return base + kMeshColGap * static_cast<float>(kMeshColumns.size() - 1);
}

float meshColsNaturalWidth() {
  float base = 0;
  for (const meshColumn& c : kMeshColumns) base += c.floor;
  return base + kMeshColGap * static_cast<float>(kMeshColumns.size() - 1);
}

meshEmptyText meshBLEEmptyState(bool scanning) {
  if (scanning) {
    return {"Scanning Bluetooth for the companion gateway",
            "Looking for a gateway advertising over Bluetooth. Sensors appear the moment the "
            "gateway hears them."};
  }
  return {"No Bluetooth gateway chosen",
          "Scan and pick a gateway advertising over Bluetooth. Sensors appear the moment the "
          "gateway hears them."};
}

// The search test comes first and wins if a source holds both words. Any other source, an empty
// one included, gets the last text, which says the gateway is up.
meshEmptyText meshEmptyState(const std::string& source) {
  if (contains(source, "search")) {
    return {"Searching for the companion gateway",
            "Probing USB serial ports for a real SELF_INFO response. Sensors appear the moment "
            "the gateway hears them."};
  }
  if (contains(source, "disconnect")) {
    return {"Gateway disconnected", "Connect the USB companion node to observe the sensor mesh."};
  }
  return {"No mesh sensors heard yet",
          "Gateway is up but no sensor has beaconed. Power on a sensor within LoRa range — "
          "adverts arrive on the next duty cycle."};
}

}  // namespace quibo::gui
