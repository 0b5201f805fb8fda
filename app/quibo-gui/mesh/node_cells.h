#pragma once

// What the node table and the link diagram show of a node, as plain values: texts, colour classes
// and column widths, with no widget or pixel involved. Qt Core only.

#include <QByteArray>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sensormesh/model.h"

namespace quibo::gui {

// A node heard within this window is live; older, or never heard, it is cached.
inline constexpr std::int64_t kMeshLiveWindowNs = 120'000'000'000LL;
// At most this many bytes of a node's name are shown, cut at a character boundary.
inline constexpr int kMeshNameBytes = 18;

// LastSeen unset (a stored contact), or strictly more than 120 s before now.
bool isCached(const sensormesh::Node& n, std::int64_t nowNs);

// "%.7f°N" of the absolute value ("S" below zero), likewise "E"/"W".
std::string fmtMeshLat(double lat);
std::string fmtMeshLon(double lon);
// "%.0f m".
std::string fmtAltitude(double alt);
// "12s", "5m", "3h", "2d": whole units, rounded.
std::string humanAge(double seconds);
// Two-digit hours, minutes and seconds of a Unix time in UTC, then "Z".
std::string fmtCaptureUTC(std::uint32_t unix);

// The gateway's own node and the others in the model's order.
struct meshPartition {
  const sensormesh::Node* self = nullptr;
  std::vector<const sensormesh::Node*> drifters;
};
meshPartition partitionMesh(const sensormesh::ModelSnapshot& s);
// Drifters that are live and cached at now.
struct meshCounts {
  int live = 0;
  int cached = 0;
};
meshCounts countMesh(const meshPartition& p, std::int64_t nowNs);
// The link status text names a serial port or a Bluetooth gateway.
bool meshSrcConnected(const std::string& source);

// ---- cells ----

// A palette colour by name: "t1".."t4", "green", "amber", "danger", "sage".
using meshColour = const char*;

struct meshPillText {
  std::string label;
  std::string variant;  // "ok", "warn", "bad", "off"
  bool operator==(const meshPillText&) const = default;
};

struct meshNodeCell {
  std::string name;    // cut whole, never mid-character
  std::string id;      // Pub
  bool live = false;
  bool repeater = false;  // kind badge "Repeater"
  bool self = false;      // local badge "This gateway"
  std::string status;     // "Live" or "Cached"
};

struct meshPositionCell {
  std::vector<std::string> lines;  // latitude, longitude; empty without a position
  std::string altitude;            // empty without one
  bool lastKnown = false;          // cached: "LAST KNOWN" beneath
  bool noFix = false;              // the "warn" glyph and "no GPS fix"
  bool dash = false;               // own gateway without a fix: "—"
};

struct meshChipText {
  std::string icon;   // "thermo", "droplet", "gauge", "wave"
  std::string value;
};

struct meshBatteryCell {
  std::string text;        // "—", "USB" or "3.70V"
  bool glyph = false;      // the battery drawing above the text
  double level = 0;        // 0..1
  meshColour colour = "t3";  // of the bar; the text is "t2" except for "—"
};

struct meshReadinessCell {
  meshPillText fix;
  meshPillText timeSrc;
  std::string capture;  // "HH:MM:SSZ" or "—"
};

struct meshAgeCell {
  bool live = false;
  std::string text;  // live: "12s"; cached: "—"
  std::string sub;   // cached: "last 5m" or "—"
};

struct meshRowCells {
  bool cached = false;
  bool self = false;
  meshNodeCell node;
  meshPositionCell position;
  std::vector<meshChipText> telemetry;
  meshBatteryCell battery;
  meshReadinessCell readiness;
  meshAgeCell age;
};

// The name as shown: "(unnamed)" (own gateway: "(gateway)") when empty, else at most 18 bytes
// cut back to a character boundary. Bytes that are not UTF-8 show as U+FFFD.
std::string meshCellName(const std::string& name, bool self);
std::vector<meshChipText> meshCellTelemetry(const sensormesh::Node& n);
meshBatteryCell meshCellBattery(const sensormesh::Node& n);
double battLevel(double volts);
meshColour battColor(double volts);
meshPillText meshFixPill(const sensormesh::Node& n);
meshPillText timeSrcDesign(const sensormesh::Node& n);
meshReadinessCell meshCellReadiness(const sensormesh::Node& n);
meshPositionCell meshCellPosition(const sensormesh::Node& n, bool cached);
meshPositionCell meshSelfCellPosition(const sensormesh::Node& n);
meshAgeCell meshCellAge(const sensormesh::Node& n, std::int64_t nowNs);
meshRowCells meshRow(const sensormesh::Node& n, bool self, std::int64_t nowNs);

// ---- columns ----

struct meshColumn {
  const char* heading;
  const char* sub;  // nullptr: none
  float weight;
  float floor;
  // Where the table's area is narrower than the floors (a 1366 x 768 screen), the columns whose
  // cells wrap give up width down to this, so the remove column stays in view.
  float squeezed;
};
inline constexpr std::array<meshColumn, 6> kMeshColumns{{
    {"NODE", nullptr, 1.45f, 150, 150},
    {"POSITION", "1e-7", 1.75f, 90, 90},
    {"TELEMETRY", "T · H · P", 1.5f, 222, 160},
    {"BATTERY", nullptr, 0, 86, 86},
    {"FIELD READINESS", "fix · time · capture", 1.7f, 200, 190},
    {"AGE", nullptr, 0, 62, 62},
}};
inline constexpr float kMeshColGap = 14;

struct meshColSpan {
  float x = 0;
  float w = 0;
};
// The six columns laid over a row of the given width: each its floor plus its weight's share of
// what is left over the floors and gaps (none below 880).
std::array<meshColSpan, 6> meshCols(float width);
// 880: the floors and gaps.
float meshColsMinWidth();
// The floors and gaps: from this width on no column is squeezed.
float meshColsNaturalWidth();

// ---- empty state and title ----

struct meshEmptyText {
  std::string title;
  std::string subtitle;
};
meshEmptyText meshEmptyState(const std::string& source);
// The empty state while Bluetooth is the chosen transport and no Bluetooth link runs yet (the
// status text may still tell of the last USB search).
meshEmptyText meshBLEEmptyState(bool scanning);

}  // namespace quibo::gui
