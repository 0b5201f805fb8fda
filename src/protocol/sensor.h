#pragma once

// Sensor readings (TypeSensorObservation) and node positions (TypeLocationReport) as JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"

namespace quibo::protocol {

// Roles of mesh nodes.
inline constexpr std::uint8_t NodeRoleBeacon = 0;
inline constexpr std::uint8_t NodeRoleGateway = 1;
inline constexpr std::uint8_t NodeRoleRepeater = 2;

struct SensorChannel {
  std::string ID;    // "latitude", "battery", "air_temp", ...
  std::string Type;  // unit or encoding: "int32x1e-7", "percent", "celsius", ...
  double Value = 0;
};

// One reading of one mesh node.
struct SensorObservation {
  std::string ObservationID;            // a ULID
  std::string NodeID;                   // six lower-case hex digits of the node's public key
  Time CapturedAt;
  std::vector<SensorChannel> Channels;  // written as null when empty
  std::string OrgID;                    // this and the rest: key left out when empty
  std::string TenantID;
  std::string DeploymentID;
  std::string Kind;  // "gateway", "repeater" or "beacon"
};

// One position of one node.
struct LocationReport {
  std::string LocationID;  // a ULID
  std::string NodeID;
  Time ReportedAt;
  double Lat = 0;    // degrees
  double Lon = 0;    // degrees
  std::string Kind;  // this and the rest: key left out when empty
  std::string OrgID;
  std::string TenantID;
  std::string DeploymentID;
};

// Both fail only for a value JSON cannot carry: a NaN or infinite double
// (ErrUnsupportedValue) or a time outside the years 0..9999 (ErrYearOutOfRange).
Result<Bytes> SerializeSensorObservation(const SensorObservation& o);
Result<Bytes> SerializeLocationReport(const LocationReport& r);

// "gateway" for role 1, "repeater" for role 2, "beacon" otherwise and when the role is unknown.
std::string_view AssetKindForRole(std::uint8_t role, bool known);

}  // namespace quibo::protocol
