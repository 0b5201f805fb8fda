#pragma once

// Mesh telemetry and node adverts as the cloud's sensor records. Pure functions.

#include <cstdint>
#include <string>

#include "base/time.h"
#include "protocol/sensor.h"
#include "sensormesh/telemetry.h"

namespace quibo::proxyrun {

// The one converter of telemetry into an observation: every observation that reaches the cloud
// has this channel list. nodePub: six lower-case hex digits of the node's key; fallback: the time
// of reception, used unless the node's clock is trusted and set. The id stays empty.
protocol::SensorObservation ObservationFromTelemetry(const std::string& nodePub,
                                                     const sensormesh::SensorTelemetry& t,
                                                     Time fallback);

// State of charge of one Li-ion cell, by the curve of the nodes' cells, rounded to a whole percent.
double batterySoCPercent(double volts);

// A node position from an advert: kind "gateway" for advert type 1, "repeater" for 2, "beacon"
// otherwise. The id stays empty.
protocol::LocationReport LocationReportFromContact(const std::string& prefix, double lat,
                                                   double lon, std::uint8_t advertType,
                                                   Time reportedAt);

}  // namespace quibo::proxyrun
