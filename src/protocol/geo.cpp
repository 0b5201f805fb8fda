/*
 * Converts a position to two scaled sensor channels and back, reporting a missing or out-of-range
 * coordinate as not valid.
 */
#include "protocol/geo.h"

#include <cmath>

namespace quibo::protocol {

std::array<SensorChannel, 2> EncodeGeoChannels(double lat, double lon) {
  // A latitude of 12.5 becomes 125000000. The largest longitude, 180, gives 1800000000, which
  // still fits a signed 32-bit integer.
  return {SensorChannel{"latitude", GeoChannelType, std::round(lat * 1e7)},
          SensorChannel{"longitude", GeoChannelType, std::round(lon * 1e7)}};
}

GeoLocation ExtractLocation(std::span<const SensorChannel> channels) {
  double lat = 0, lon = 0;
  // Zero is a real coordinate, so presence is tracked apart from the value.
  bool have_lat = false, have_lon = false;
  for (const SensorChannel& c : channels) {
    if (c.ID == "latitude") {
      lat = c.Value / 1e7;
      have_lat = true;
    } else if (c.ID == "longitude") {
      lon = c.Value / 1e7;
      have_lon = true;
    }
  }
  // Written so that NaN fails the range test.
  const bool in_range = lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
  if (!have_lat || !have_lon || !in_range) return GeoLocation{};
  return GeoLocation{lat, lon, true};
}

}  // namespace quibo::protocol
