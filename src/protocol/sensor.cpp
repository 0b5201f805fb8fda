/*
 * Turns a reading or a position into one JSON object through chained JsonWriter calls, which fix
 * the order of the keys, and names a node's kind from its role. The chain has no error checks of
 * its own; a value that cannot be written shows up in the Result of FinishBytes.
 */
#include "protocol/sensor.h"

#include "base/json_writer.h"

namespace quibo::protocol {

Result<Bytes> SerializeSensorObservation(const SensorObservation& o) {
  JsonWriter w;
  w.BeginObject()
      .StringField("observation_id", o.ObservationID)
      .StringField("node_id", o.NodeID)
      .TimeField("captured_at", o.CapturedAt)
      .Key("channels");
  // The key is already written, so exactly one value must follow on either path: null or the
  // array.
  if (o.Channels.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const SensorChannel& c : o.Channels) {
      w.BeginObject().StringField("id", c.ID).StringField("type", c.Type);
      w.DoubleField("value", c.Value).EndObject();
    }
    w.EndArray();
  }
  // The fields above are written even when their text is empty; these are the ones a reader may
  // find missing.
  w.StringFieldOmitEmpty("org_id", o.OrgID)
      .StringFieldOmitEmpty("tenant_id", o.TenantID)
      .StringFieldOmitEmpty("deployment_id", o.DeploymentID)
      .StringFieldOmitEmpty("kind", o.Kind)
      .EndObject();
  return w.FinishBytes();
}

Result<Bytes> SerializeLocationReport(const LocationReport& r) {
  JsonWriter w;
  w.BeginObject()
      .StringField("location_id", r.LocationID)
      .StringField("node_id", r.NodeID)
      .TimeField("reported_at", r.ReportedAt)
      .DoubleField("lat", r.Lat)
      .DoubleField("lon", r.Lon)
      .StringFieldOmitEmpty("kind", r.Kind)
      .StringFieldOmitEmpty("org_id", r.OrgID)
      .StringFieldOmitEmpty("tenant_id", r.TenantID)
      .StringFieldOmitEmpty("deployment_id", r.DeploymentID)
      .EndObject();
  return w.FinishBytes();
}

std::string_view AssetKindForRole(std::uint8_t role, bool known) {
  if (known && role == NodeRoleGateway) return "gateway";
  if (known && role == NodeRoleRepeater) return "repeater";
  return "beacon";
}

}  // namespace quibo::protocol
