/*
 * Builds a picture of the mesh from the frames the radio delivers. Ingest logs each frame with a
 * payload and applies it to the node table under one lock; nodes are keyed by a short prefix of
 * their public key and created when first mentioned. The gateway's own identity becomes known from
 * its self-info frame, and battery frames depend on it. Readers take the same lock and receive
 * copies, so they never hold references into the table. Updates for ignored nodes go to a
 * throwaway record.
 */
#include "sensormesh/model.h"

#include "sensormesh/telemetry.h"

namespace quibo::sensormesh {
namespace {

// The pair 0, 0 stands for no position; a latitude of 0 with a longitude of 10 is a real one.
bool hasPosition(double lat, double lon) { return lat != 0 || lon != 0; }

void takeEnvironment(Node& nd, const SensorTelemetry& t) {
  nd.Temp = t.Temp;
  nd.Press = t.Press;
  nd.Hum = t.Hum;
  nd.HasTelem = true;
}

// The values a telemetry report carries, each where its flag says it is there.
void takeReport(Node& nd, const SensorTelemetry& t) {
  takeEnvironment(nd, t);
  // Coordinates need a valid fix reported in the same telemetry; without one the earlier position
  // stays.
  if (t.HasGPS && hasPosition(t.Lat, t.Lon) && t.HasStatus && t.FixValid) {
    nd.Lat = t.Lat;
    nd.Lon = t.Lon;
    nd.HasPos = true;
  }
  if (t.HasVolt) {
    nd.BatteryMV = batteryMillivolts(t.Volt);
    nd.HasBatt = true;
  }
  if (t.HasTime) {
    nd.CaptureUnix = t.CaptureUnix;
    nd.HasTime = true;
  }
  if (t.HasStatus) {
    nd.FixValid = t.FixValid;
    nd.TimeSrc = t.TimeSrc;
    nd.HasStatus = true;
  }
  if (t.HasWaveHeight) {
    nd.SigWaveHeightMm = t.SigWaveHeightMm;
    nd.HasWaveHeight = true;
  }
  if (t.HasPeak) {
    nd.PeakPeriodDs = t.PeakPeriodDs;
    nd.HasPeak = true;
  }
  if (t.HasAlt) {
    nd.Alt = t.Alt;
    nd.HasAlt = true;
  }
  if (t.HasRole) {
    nd.Role = t.Role;
    nd.HasRole = true;
  }
}

}  // namespace

// Adding 0.5 before truncation rounds to the nearest millivolt: 3.7006 V becomes 3701. A reading
// of 70 V is held at 65535.
std::uint16_t batteryMillivolts(double volts) {
  const double mv = volts * 1000 + 0.5;
  // Written as a negation so that NaN, which fails every comparison, also gives 0 and never
  // reaches the cast.
  if (!(mv >= 0)) return 0;
  if (mv >= 65535) return 65535;
  return static_cast<std::uint16_t>(mv);
}

// Zero or a negative size keeps no log: each entry is removed right after it is added.
Model::Model(int maxLog) : maxLog_(maxLog > 0 ? static_cast<std::size_t>(maxLog) : 0) {}

// Call with mu_ held. The pointer is good until the table next changes, since adding a node may
// move the vector's storage.
Node* Model::node(const std::string& key) {
  if (auto it = index_.find(key); it != index_.end()) return &nodes_[it->second];
  if (ignored_.count(key) != 0) {
    // Reset on each use so that values from one ignored node do not show up in the next.
    scratch_ = Node{};
    scratch_.Pub = key;
    return &scratch_;
  }
  // The size before the push is the position the new node will take.
  index_.emplace(key, nodes_.size());
  nodes_.push_back(Node{});
  nodes_.back().Pub = key;
  return &nodes_.back();
}

// Unlike node(), this never creates an entry; the caller must hold mu_ for as long as it uses the
// pointer.
const Node* Model::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &nodes_[it->second];
}

void Model::Ingest(const Frame& f) {
  // A frame without payload is neither logged nor applied.
  if (f.Payload.empty()) return;
  std::lock_guard lock(mu_);
  log_.push_back(std::make_shared<const LogEntry>(LogEntry{f.At, pktName(f.Type), f.Summary, hexShort(f.Payload, 24)}));
  while (log_.size() > maxLog_) log_.pop_front();
  apply(f);
  // Any frame with a payload shows that the gateway is alive, whichever node it concerns. The
  // direct index lookup avoids creating an entry when the gateway itself is ignored.
  if (!selfID_.empty()) {
    if (auto it = index_.find(selfID_); it != index_.end()) nodes_[it->second].LastSeen = f.At;
  }
}

// Runs under the lock taken by Ingest. Each case checks length or parses before calling node(), so
// a malformed frame adds no node.
void Model::apply(const Frame& f) {
  const Bytes& p = f.Payload;
  const std::size_t n = p.size();
  switch (f.Type) {
    case pktContact:
    case pktNewAdvert: {
      // Without the whole key the record names no node: a cut frame would otherwise make a
      // node "000000" and a poll target of a zero key. It stays in the log only.
      const Contact c = ParseContact(p);
      if (!c.HasKey) return;
      Node* nd = node(c.PubPrefix());
      nd->PubKey = c.PubKey;
      nd->HasKey = true;
      nd->AdvType = c.Type;
      // An unnamed record keeps the name learned earlier; the position below is treated the same
      // way.
      if (!c.Name.empty()) nd->Name = c.Name;
      if (hasPosition(c.Lat, c.Lon)) {
        nd->Lat = c.Lat;
        nd->Lon = c.Lon;
        nd->HasPos = true;
      }
      ++nd->Frames;
      // A contact record is the radio's stored knowledge, not a sign that the node was just heard,
      // so it leaves LastSeen alone.
      if (f.Type == pktNewAdvert) nd->LastSeen = f.At;
      return;
    }
    case pktSelfInfo: {
      auto si = ParseSelfInfo(p);
      if (!si) return;
      const std::string id = si->PubPrefix();
      Node* nd = node(id);
      nd->Name = si->Name;
      nd->Lat = si->Lat;
      nd->Lon = si->Lon;
      // Here the gateway's name and position are replaced outright, so reporting 0, 0 clears an
      // earlier position.
      nd->HasPos = hasPosition(si->Lat, si->Lon);
      nd->LastSeen = f.At;
      ++nd->Frames;
      selfID_ = id;
      lastSelf_ = std::move(*si);
      return;
    }
    case pktBattery: {
      // Until self-info has named the gateway, there is no node to credit the reading to, and it
      // is dropped.
      if (selfID_.empty() || n < 3) return;
      Node* nd = node(selfID_);
      nd->BatteryMV = u16(&p[1]);
      nd->HasBatt = true;
      nd->LastSeen = f.At;
      return;
    }
    case pktChannelDataRecv: {
      auto cd = ParseChannelData(p);
      if (!cd) return;
      auto t = decodeSensorTelemetry(cd->Payload);
      if (!t) return;
      Node* nd = node(t->NodeHint);
      // Channel reports update just the environment values; battery, position and the other extras
      // come from telemetry responses.
      takeEnvironment(*nd, *t);
      nd->LastSeen = f.At;
      ++nd->Frames;
      return;
    }
    case pktAdvertisement: {
      // The three prefix bytes start at offset 1 here, hence at least 4 bytes; a login reply has
      // them at offset 2 and needs 5.
      if (n < 4) return;
      Node* nd = node(prefixHex(&p[1]));
      nd->LastSeen = f.At;
      ++nd->Frames;
      return;
    }
    case pktLoginSuccess: {
      if (n < 5) return;
      Node* nd = node(prefixHex(&p[2]));
      nd->LoggedIn = true;
      nd->LastSeen = f.At;
      return;
    }
    case pktTelemetryResp: {
      // The first 8 bytes are a header with the node prefix at offset 2; the telemetry starts
      // after it.
      if (n < 8) return;
      auto t = decodeSensorTelemetry(ByteView(p).subspan(8));
      if (!t) return;
      Node* nd = node(prefixHex(&p[2]));
      takeReport(*nd, *t);
      nd->LastSeen = f.At;
      ++nd->Frames;
      return;
    }
    default:
      return;
  }
}

ModelSnapshot Model::Snapshot() const {
  std::lock_guard lock(mu_);
  ModelSnapshot s;
  s.Nodes = nodes_;
  s.Log.assign(log_.begin(), log_.end());
  s.SelfID = selfID_;
  return s;
}

std::vector<PollTarget> Model::PollTargets() const {
  std::lock_guard lock(mu_);
  std::vector<PollTarget> out;
  for (const Node& nd : nodes_) {
    // Requests are addressed by the full key, so nodes known just from adverts or telemetry are
    // left out until a contact record supplies it. The gateway is not polled as a remote node.
    if (!nd.HasKey || nd.Pub == selfID_) continue;
    out.push_back(PollTarget{nd.PubKey, nd.LoggedIn, nd.AdvType == advTypeSensor});
  }
  return out;
}

std::optional<KnownPosition> Model::PositionOf(const std::string& pub) const {
  std::lock_guard lock(mu_);
  const Node* nd = find(pub);
  if (nd == nullptr || !nd->HasPos) return std::nullopt;
  return KnownPosition{nd->Lat, nd->Lon, nd->AdvType};
}

std::string Model::NodeName(const std::string& pub) const {
  std::lock_guard lock(mu_);
  const Node* nd = find(pub);
  // An empty result can mean an unknown node or one without a name.
  return nd == nullptr ? std::string() : nd->Name;
}

std::optional<Node> Model::SelfNode() const {
  std::lock_guard lock(mu_);
  if (selfID_.empty()) return std::nullopt;
  const Node* nd = find(selfID_);
  // The identity can be known while its node is gone, as after Ignore on the gateway; SelfRadio
  // still answers then.
  if (nd == nullptr) return std::nullopt;
  return *nd;
}

std::optional<SelfInfo> Model::SelfRadio() const {
  std::lock_guard lock(mu_);
  return lastSelf_;
}

void Model::SetSource(std::string s) {
  std::lock_guard lock(mu_);
  source_ = std::move(s);
}

std::string Model::SourceStr() const {
  std::lock_guard lock(mu_);
  return source_;
}

void Model::Ignore(const std::string& pub) {
  std::lock_guard lock(mu_);
  // Recorded even for a node not seen yet, so its later frames are discarded as well.
  ignored_.insert(pub);
  auto it = index_.find(pub);
  if (it == index_.end()) return;
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing shifts every later node down by one, so the positions are rebuilt. With A, B and C at
  // 0, 1 and 2, ignoring B moves C to 1, and its old index would point past the end.
  index_.clear();
  for (std::size_t i = 0; i < nodes_.size(); ++i) index_.emplace(nodes_[i].Pub, i);
}

bool Model::IsIgnored(const std::string& pub) const {
  std::lock_guard lock(mu_);
  return ignored_.count(pub) != 0;
}

}  // namespace quibo::sensormesh
