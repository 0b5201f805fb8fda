/*
 * Turns decoded mesh telemetry and node adverts into protocol records without keeping state
 * between calls. The telemetry path settles the node's identity, capture time and kind first,
 * because the kind then decides which channel groups are appended. Readings are added only when
 * their presence flags are set, so a missing value yields no channel rather than a zero. Voltage
 * also passes through a piecewise-linear charge curve.
 */
#include "proxyrun/sensor_convert.h"

#include <array>
#include <cmath>
#include <utility>

#include "protocol/geo.h"

namespace quibo::proxyrun {
namespace {

struct SocPoint {
  double volts;
  double percent;
};
// Voltages must rise strictly: the lookup takes the first higher point as the upper end, and equal
// neighbours would divide by zero.
constexpr std::array<SocPoint, 12> socCurve{{{3.30, 0},
                                             {3.60, 5},
                                             {3.70, 10},
                                             {3.73, 20},
                                             {3.77, 30},
                                             {3.79, 40},
                                             {3.82, 50},
                                             {3.87, 60},
                                             {3.92, 70},
                                             {3.98, 80},
                                             {4.08, 90},
                                             {4.20, 100}}};

constexpr const char* kRgbColour[3] = {"red", "green", "blue"};

}  // namespace

double batterySoCPercent(double volts) {
  if (volts <= socCurve.front().volts) return 0;
  if (volts >= socCurve.back().volts) return 100;
  // Interpolates between the two points around the voltage: 3.75 V lies halfway from 3.73 (20) to
  // 3.77 (30), giving 25.
  for (std::size_t i = 1; i < socCurve.size(); ++i) {
    if (socCurve[i].volts > volts) {
      const SocPoint lo = socCurve[i - 1], hi = socCurve[i];
      const double pct =
          lo.percent + (volts - lo.volts) / (hi.volts - lo.volts) * (hi.percent - lo.percent);
      return std::round(pct);
    }
  }
  // Only NaN gets here, since it fails every comparison above.
  return 100;
}

protocol::SensorObservation ObservationFromTelemetry(const std::string& nodePub,
                                                     const sensormesh::SensorTelemetry& t,
                                                     Time fallback) {
  protocol::SensorObservation o;
  o.NodeID = nodePub;
  o.CapturedAt = (t.ClockTrusted() && t.CaptureUnix != 0)
                     ? Time::FromUnix(static_cast<std::int64_t>(t.CaptureUnix))
                     : fallback.UTC();
  const std::string kind(protocol::AssetKindForRole(t.Role, t.HasRole));
  o.Kind = kind;
  const bool beacon = kind == "beacon";
  auto add = [&o](std::string id, const char* unit, double v) {
    o.Channels.push_back(protocol::SensorChannel{std::move(id), unit, v});
  };

  // Without a status the fix counts as absent, so coordinates alone are not enough to report a
  // position.
  const bool fix = t.HasStatus && t.FixValid;
  // Exactly 0,0 is treated as no position; altitude goes out only together with one.
  if (t.HasGPS && (t.Lat != 0 || t.Lon != 0) && fix) {
    for (auto& ch : protocol::EncodeGeoChannels(t.Lat, t.Lon)) o.Channels.push_back(std::move(ch));
    if (t.HasAlt) add("altitude", "m", t.Alt);
  }
  if (!beacon) {
    add("role", "role", t.Role);
    // A 0 covers both an invalid fix and a missing status.
    add("fix", "bool", fix ? 1 : 0);
  }
  if (t.HasSats) add("satellites", "count", t.Sats);
  if (kind != "gateway" && t.HasVolt && t.Volt > 0) {
    add("battery", "percent", batterySoCPercent(t.Volt));
    add("battery_volts", "volts", t.Volt);
  }
  if (t.HasEnv) {
    add("air_temp", "celsius", t.Temp);
    add("humidity", "percent", t.Hum);
    add("pressure", "hpa", t.Press);
  }
  if (beacon) {
    // Integer units are scaled here: 1250 mm becomes 1.25 m, and below, 85 becomes 8.5 s.
    if (t.HasWaveHeight) add("significant_wave_height", "meters", t.SigWaveHeightMm / 1000.0);
    if (t.HasPeak && t.PeakPeriodDs != 0) add("dominant_wave_period", "seconds", t.PeakPeriodDs / 10.0);
    if (t.HasSpeed) add("drift_speed", "cm/s", t.SpeedCms);
    if (t.HasHeading) add("heading", "deg", t.HeadingDdeg / 10.0);
    if (t.HasRgb) {
      for (int s = 0; s < 4; ++s) {
        // Bit s marks slot s as present: a mask of 5 gives channels for slots 0 and 2, six in all.
        if ((t.RgbPresent & (1u << s)) == 0) continue;
        // The order must match kRgbColour, which names these counts by index.
        const std::array<std::uint16_t, 3> counts{t.Rgb[s].R, t.Rgb[s].G, t.Rgb[s].B};
        for (int c = 0; c < 3; ++c) {
          add("rgb_s" + std::to_string(s) + "_" + kRgbColour[c], "count", counts[c]);
        }
      }
    }
  }
  return o;
}

protocol::LocationReport LocationReportFromContact(const std::string& prefix, double lat,
                                                   double lon, std::uint8_t advertType,
                                                   Time reportedAt) {
  protocol::LocationReport r;
  r.NodeID = prefix;
  r.ReportedAt = reportedAt;
  r.Lat = lat;
  r.Lon = lon;
  r.Kind = advertType == 1 ? "gateway" : advertType == 2 ? "repeater" : "beacon";
  return r;
}

}  // namespace quibo::proxyrun
