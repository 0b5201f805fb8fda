/*
 * Checks the conversion of decoded sensor telemetry and contact data into observation and location
 * records. The observation tests fill a SensorTelemetry, whose Has flags say which fields are
 * present, convert it and inspect the result: ids shows which channels came out and in what order,
 * value looks up one number. The battery curve is also tested directly, and the battery channel
 * must show the same percentage. The tests share no state and can run in any order.
 */
#include "proxyrun/sensor_convert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quibo::proxyrun {
namespace {

using sensormesh::SensorTelemetry;

std::vector<std::string> ids(const protocol::SensorObservation& o) {
  std::vector<std::string> out;
  for (const auto& c : o.Channels) out.push_back(c.ID);
  return out;
}

// A missing id is reported by ADD_FAILURE, not by the returned -1: that is also the longitude
// expected in Values, so the comparison alone would pass.
double value(const protocol::SensorObservation& o, const std::string& id) {
  for (const auto& c : o.Channels) {
    if (c.ID == id) return c.Value;
  }
  ADD_FAILURE() << "no channel " << id;
  return -1;
}

SensorTelemetry withRole(std::uint8_t role) {
  SensorTelemetry t;
  t.Role = role;
  t.HasRole = true;
  return t;
}

TEST(ObservationFromTelemetry, ChannelsKindsAndGating) {
  struct Case {
    const char* name;
    std::function<SensorTelemetry()> make;
    std::string kind;
    std::vector<std::string> channels;
  };
  const std::vector<Case> cases = {
      {"empty beacon", [] { return SensorTelemetry{}; }, "beacon", {}},
      {"gps 0,0 with fix gives no position",
       [] {
         // Altitude and fix are present, but Lat and Lon stay 0. Without a position the altitude
         // is dropped as well.
         SensorTelemetry t;
         t.HasGPS = t.HasStatus = t.FixValid = t.HasAlt = true;
         t.Alt = 12;
         return t;
       },
       "beacon", {}},
      {"gps with fix and altitude",
       [] {
         SensorTelemetry t;
         t.HasGPS = t.HasStatus = t.FixValid = t.HasAlt = true;
         t.Lat = 52.5;
         t.Lon = -1.25;
         t.Alt = 12;
         return t;
       },
       "beacon", {"latitude", "longitude", "altitude"}},
      {"gps without status: no position, repeater fix 0",
       [] {
         // Lat is non-zero, so it is the missing status that withholds the position: FixValid does
         // not count without HasStatus. A repeater still gets its fix channel.
         SensorTelemetry t = withRole(2);
         t.HasGPS = true;
         t.FixValid = true;
         t.Lat = 1;
         return t;
       },
       "repeater", {"role", "fix"}},
      {"gateway with voltage: no battery",
       [] {
         SensorTelemetry t = withRole(1);
         t.HasVolt = true;
         t.Volt = 3.9;
         t.HasSats = true;
         t.Sats = 7;
         return t;
       },
       "gateway", {"role", "fix", "satellites"}},
      {"repeater with voltage 0: no battery",
       [] {
         SensorTelemetry t = withRole(2);
         t.HasVolt = true;
         return t;
       },
       "repeater", {"role", "fix"}},
      {"role 3 is a beacon with wave and drift",
       [] {
         // Role 3 yields no role or fix channel despite HasRole. HasVolt brings two channels and
         // HasEnv three. Wave height and speed are left unset yet still appear, unlike a zero peak
         // period.
         SensorTelemetry t = withRole(3);
         t.HasVolt = t.HasEnv = t.HasWaveHeight = t.HasPeak = t.HasSpeed = t.HasHeading = true;
         t.Volt = 3.75;
         t.PeakPeriodDs = 85;
         return t;
       },
       "beacon",
       {"battery", "battery_volts", "air_temp", "humidity", "pressure", "significant_wave_height",
        "dominant_wave_period", "drift_speed", "heading"}},
      {"peak period 0: no wave period",
       [] {
         SensorTelemetry t;
         t.HasPeak = true;
         return t;
       },
       "beacon", {}},
      {"wave channels only for beacons",
       [] {
         SensorTelemetry t = withRole(2);
         t.HasWaveHeight = t.HasSpeed = t.HasHeading = t.HasRgb = true;
         t.RgbPresent = 1;
         return t;
       },
       "repeater", {"role", "fix"}},
      {"rgb sensors 0 and 2",
       [] {
         SensorTelemetry t;
         t.HasRgb = true;
         // Bit n stands for sensor n: 0b0101 has bits 0 and 2 set, hence three channels each for
         // s0 and s2 and none for s1.
         t.RgbPresent = 0b0101;
         return t;
       },
       "beacon",
       {"rgb_s0_red", "rgb_s0_green", "rgb_s0_blue", "rgb_s2_red", "rgb_s2_green", "rgb_s2_blue"}},
  };
  for (const auto& c : cases) {
    const auto o = ObservationFromTelemetry("a1b2c3", c.make(), Time::FromUnix(100));
    EXPECT_EQ(o.Kind, c.kind) << c.name;
    EXPECT_EQ(ids(o), c.channels) << c.name;
    EXPECT_EQ(o.NodeID, "a1b2c3");
    // The conversion assigns no id; the forwarder's Record fills in an empty one.
    EXPECT_TRUE(o.ObservationID.empty());
  }
}

TEST(ObservationFromTelemetry, Values) {
  SensorTelemetry t = withRole(2);
  t.HasGPS = t.HasStatus = t.FixValid = true;
  // Half a unit of 1e-7 degrees: 0.00000005 * 1e7 = 0.5 becomes 1 and -0.5 becomes -1, so halves
  // round away from zero, where truncation would give 0.
  t.Lat = 0.00000005;
  t.Lon = -0.00000005;
  t.HasVolt = true;
  t.Volt = 3.80;
  auto o = ObservationFromTelemetry("x", t, Time::FromUnix(1));
  EXPECT_EQ(value(o, "latitude"), 1);
  EXPECT_EQ(value(o, "longitude"), -1);
  EXPECT_EQ(value(o, "role"), 2);
  EXPECT_EQ(value(o, "fix"), 1);
  EXPECT_EQ(value(o, "battery"), 43);
  EXPECT_EQ(value(o, "battery_volts"), 3.80);
  for (const auto& ch : o.Channels) {
    if (ch.ID == "latitude") {
      EXPECT_EQ(ch.Type, "int32x1e-7");
    }
  }

  SensorTelemetry b;
  b.HasWaveHeight = b.HasPeak = b.HasHeading = b.HasRgb = b.HasEnv = true;
  // Scaled integers: 1250 mm is 1.25 m, 85 tenths of a second are 8.5 s and 3599 tenths of a
  // degree are 359.9. EXPECT_EQ on doubles is exact, so the scaling must yield the very double the
  // literal names.
  b.SigWaveHeightMm = 1250;
  b.PeakPeriodDs = 85;
  b.HeadingDdeg = 3599;
  b.Temp = 21.5;
  b.RgbPresent = 0b1000;
  b.Rgb[3] = {10, 20, 30};
  o = ObservationFromTelemetry("x", b, Time::FromUnix(1));
  EXPECT_EQ(value(o, "significant_wave_height"), 1.25);
  EXPECT_EQ(value(o, "dominant_wave_period"), 8.5);
  EXPECT_EQ(value(o, "heading"), 359.9);
  EXPECT_EQ(value(o, "air_temp"), 21.5);
  EXPECT_EQ(value(o, "rgb_s3_green"), 20);
  EXPECT_EQ(value(o, "rgb_s3_blue"), 30);
}

TEST(ObservationFromTelemetry, CaptureTime) {
  const Time fallback = Time::FromUnix(5000, 0, 3600);  // shown in UTC+1
  struct Case {
    bool hasTime, hasStatus;
    std::uint8_t src;
    std::uint32_t capture;
    bool fix;
    Time want;
  };
  // The capture time is used if HasTime and HasStatus are set, the source is 2 and the value is
  // not 0. Each later row breaks one of these conditions with the fix set, showing that a fix does
  // not make up for it.
  const Case cases[] = {
      {true, true, 2, 1234, false, Time::FromUnix(1234)},  // trusted; the fix does not matter
      {true, true, 2, 0, true, fallback.UTC()},            // trusted but unset
      {true, true, 1, 1234, true, fallback.UTC()},         // free-running clock
      {true, false, 2, 1234, true, fallback.UTC()},        // no status
      {false, true, 2, 1234, true, fallback.UTC()},        // no time
  };
  for (const auto& c : cases) {
    SensorTelemetry t;
    t.HasTime = c.hasTime;
    t.HasStatus = c.hasStatus;
    t.TimeSrc = c.src;
    t.CaptureUnix = c.capture;
    t.FixValid = c.fix;
    EXPECT_EQ(ObservationFromTelemetry("x", t, fallback).CapturedAt, c.want)
        << c.hasTime << c.hasStatus << int(c.src) << " " << c.capture;
  }
}

// Flat at both ends: 3.0 V gives 0 and 5.0 V gives 100. Between them the curve is uneven: 3.50 to
// 3.60 V adds 2 points, 3.75 to 3.80 V adds 18.
TEST(BatterySoC, Curve) {
  const std::pair<double, double> cases[] = {{3.0, 0},  {3.30, 0},  {3.50, 3},   {3.75, 25},
                                             {3.80, 43}, {4.00, 82}, {4.20, 100}, {5.0, 100},
                                             {3.60, 5},  {4.14, 95}};
  for (auto [v, want] : cases) EXPECT_EQ(batterySoCPercent(v), want) << v;
}

TEST(LocationReportFromContact, KindsAndFields) {
  // The types tried here other than 1 and 2, up to the largest byte value 255, fall back to
  // beacon.
  const std::pair<std::uint8_t, const char*> kinds[] = {
      {1, "gateway"}, {2, "repeater"}, {0, "beacon"}, {3, "beacon"}, {255, "beacon"}};
  for (auto [type, want] : kinds) {
    const auto r = LocationReportFromContact("abcdef", 52.5, -1.25, type, Time::FromUnix(7));
    EXPECT_EQ(r.Kind, want);
    EXPECT_EQ(r.NodeID, "abcdef");
    EXPECT_EQ(r.Lat, 52.5);
    EXPECT_EQ(r.Lon, -1.25);
    EXPECT_EQ(r.ReportedAt, Time::FromUnix(7));
    // The ids stay empty here; the forwarder's RecordLocation supplies a missing location id.
    EXPECT_TRUE(r.LocationID.empty() && r.OrgID.empty() && r.TenantID.empty() &&
                r.DeploymentID.empty());
  }
}

}  // namespace
}  // namespace quibo::proxyrun
