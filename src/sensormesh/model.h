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

namespace quibo::sensormesh {

struct Node {
  std::string Pub;
  NodeKey PubKey{};  // the full public key
  bool HasKey = false;
  std::string Name;
  double Lat = 0, Lon = 0;
  bool HasPos = false;
  std::uint16_t BatteryMV = 0;
  bool HasBatt = false;
  bool LoggedIn = false;
  int Frames = 0;
  std::int64_t LastSeen = 0;  // wall nanoseconds
  double Temp = 0, Press = 0, Hum = 0;
  bool HasTelem = false;
  std::uint32_t CaptureUnix = 0;
  bool HasTime = false;
  bool FixValid = false;
  std::uint8_t TimeSrc = 0;
  bool HasStatus = false;
  std::uint16_t SigWaveHeightMm = 0;
  bool HasWaveHeight = false;
  std::uint16_t PeakPeriodDs = 0;
  bool HasPeak = false;
  double Alt = 0;
  bool HasAlt = false;
  std::uint8_t Role = 0;
  bool HasRole = false;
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
