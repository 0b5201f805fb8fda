#pragma once

// Positions carried as the "latitude" and "longitude" channels of a sensor observation.

#include <array>
#include <span>

#include "protocol/sensor.h"

namespace quibo::protocol {

// Unit word of the position channels: degrees times 10^7, as a whole number.
inline constexpr const char* GeoChannelType = "int32x1e-7";

struct GeoLocation {
  double Lat = 0;  // degrees
  double Lon = 0;  // degrees
  bool Valid = false;
};

// {"latitude", "int32x1e-7", round(lat * 1e7)} and the same for "longitude"; halves round away
// from zero.
std::array<SensorChannel, 2> EncodeGeoChannels(double lat, double lon);

// The last "latitude" and "longitude" channels divided by 10^7 (their type is not looked at).
// Valid only when both are present and within -90..90 and -180..180; otherwise 0, 0, not valid.
GeoLocation ExtractLocation(std::span<const SensorChannel> channels);

}  // namespace quibo::protocol
