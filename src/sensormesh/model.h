#pragma once

// The node model: the mesh as seen through the companion radio, fed one frame at a time by the
// link's frame callback and read by the poll loop and the mesh screens. All methods lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sensormesh/codec.h"
#include "sensormesh/telemetry.h"

namespace quibo::sensormesh {

// A node: what the radio knows of it (contact, battery, login) and the telemetry it reported.
// A value of a report stays until a later report carries that value again; the environment
// (Temp, Press, Hum) is taken from every report. Lat and Lon are the node's position (HasPos):
// the contact's, or a report's valid fix; HasGPS and the telemetry's other extras stay unset.
struct Node : SensorTelemetry {
  std::string Pub;
  NodeKey PubKey{};  // the full public key
  bool HasKey = false;
  std::string Name;
  bool HasPos = false;
  std::uint16_t BatteryMV = 0;
  bool HasBatt = false;
  bool LoggedIn = false;
  int Frames = 0;
  std::int64_t LastSeen = 0;  // wall nanoseconds
  bool HasTelem = false;
  std::uint8_t AdvType = 0;
};

struct LogEntry {
  std::int64_t At = 0;
  std::string Type;  // pktName of the code
  std::string Summary;
  std::string Hex;  // hexShort of the payload, 24 bytes
};

// Log entries are immutable once made; snapshots share them instead of copying their text.
using LogRef = std::shared_ptr<const LogEntry>;

struct PollTarget {
  NodeKey Key{};
  bool LoggedIn = false;
  bool IsSensor = false;
};

struct ModelSnapshot {
  std::vector<Node> Nodes;  // first-seen order
  std::vector<LogRef> Log;  // oldest first
  std::string SelfID;
};

// Millivolts of a voltage reading, rounded, clamped to the field's range.
std::uint16_t batteryMillivolts(double volts);

class Model {
 public:
  explicit Model(int maxLog);

  void Ingest(const Frame& f);
  ModelSnapshot Snapshot() const;
  std::vector<PollTarget> PollTargets() const;
  std::optional<KnownPosition> PositionOf(const std::string& pub) const;
  std::string NodeName(const std::string& pub) const;
  std::optional<Node> SelfNode() const;
  std::optional<SelfInfo> SelfRadio() const;
  void SetSource(std::string s);
  std::string SourceStr() const;
  void Ignore(const std::string& pub);
  bool IsIgnored(const std::string& pub) const;

 private:
  Node* node(const std::string& key);
  const Node* find(const std::string& key) const;
  void apply(const Frame& f);

  mutable std::mutex mu_;
  std::string selfID_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> position in nodes_
  std::vector<Node> nodes_;                             // first-seen order
  std::unordered_set<std::string> ignored_;
  std::deque<LogRef> log_;
  std::size_t maxLog_;
  std::string source_;
  std::optional<SelfInfo> lastSelf_;
  Node scratch_;  // target of updates for ignored nodes (they are lost)
};

inline std::unique_ptr<Model> NewModel(int maxLog) { return std::make_unique<Model>(maxLog); }

}  // namespace quibo::sensormesh
