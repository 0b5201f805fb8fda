// Sensor observations, location reports and the position channels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "protocol/geo.h"
#include "protocol/sensor.h"

namespace quibo::protocol::json_payloads_sensor_test {
namespace {

// Turns a serializer result into text. A failed result is recorded as a test failure and yields an
// empty string, so the caller's comparison goes on without reading a missing value. The error is
// only looked at when the check fails, since gtest evaluates the streamed message just then.
std::string Json(const Result<Bytes>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? std::string(r->begin(), r->end()) : std::string();
}

// 2006-01-02T15:04:05Z
constexpr std::int64_t kRef = 1'136'214'245;
// JSON has no notation for NaN or infinity; these feed the failure cases, and NaN also the range
// check of ExtractLocation.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares whole strings, so key order, omitted keys and number format are all fixed. Empty
// organisation, tenant, deployment and kind strings drop their keys, but an empty observation_id
// is still written and an empty channel list becomes null.
TEST(SerializeSensorObservation, WritesExactText) {
  // Time holds seconds, nanoseconds and an offset from UTC in seconds. With 19800, which is 5 h 30
  // min, 15:04:05 is printed as 20:34:05+05:30; 500000000 ns print as .5, without trailing zeros.
  // Among the values, 1e-7 and 1.5e+21 show where exponents are used, and -0.0 keeps its sign.
  const struct {
    const char* name;
    SensorObservation o;
    const char* want;
  } cases[] = {
      {"empty optional keys leave exactly four keys",
       {"01HZX3K7Q8", "a1b2c3", Time{kRef, 0, 0}, {{"battery", "percent", 82}}, "", "", "", ""},
       R"({"observation_id":"01HZX3K7Q8","node_id":"a1b2c3","captured_at":"2006-01-02T15:04:05Z",)"
       R"("channels":[{"id":"battery","type":"percent","value":82}]})"},
      {"no channels is null",
       {"", "a1b2c3", Time{kRef, 500'000'000, 0}, {}, "", "", "", ""},
       R"({"observation_id":"","node_id":"a1b2c3","captured_at":"2006-01-02T15:04:05.5Z",)"
       R"("channels":null})"},
      {"every key, in order",
       {"01HZX3K7Q8",
        "a1b2c3",
        Time{kRef, 123'456'789, 19'800},
        {{"latitude", "int32x1e-7", 525000000},
         {"longitude", "int32x1e-7", -12500000},
         {"air_temp", "celsius", -3.25},
         {"tiny", "x", 1e-7},
         {"huge", "x", 1.5e21},
         {"zero", "x", -0.0},
         {"pressure", "hpa", 1013.2}},
        "org-1",
        "tenant-1",
        "dep-1",
        "gateway"},
       R"({"observation_id":"01HZX3K7Q8","node_id":"a1b2c3",)"
       R"("captured_at":"2006-01-02T20:34:05.123456789+05:30","channels":[)"
       R"({"id":"latitude","type":"int32x1e-7","value":525000000},)"
       R"({"id":"longitude","type":"int32x1e-7","value":-12500000},)"
       R"({"id":"air_temp","type":"celsius","value":-3.25},{"id":"tiny","type":"x","value":1e-7},)"
       R"({"id":"huge","type":"x","value":1.5e+21},{"id":"zero","type":"x","value":-0},)"
       R"({"id":"pressure","type":"hpa","value":1013.2}],)"
       R"("org_id":"org-1","tenant_id":"tenant-1","deployment_id":"dep-1","kind":"gateway"})"},
      {"some optional keys",
       {"x", "000000", Time{0, 0, -28'800}, {}, "", "t", "", "beacon"},
       R"({"observation_id":"x","node_id":"000000","captured_at":"1969-12-31T16:00:00-08:00",)"
       R"("channels":null,"tenant_id":"t","kind":"beacon"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(SerializeSensorObservation(c.o)), c.want);
  }
}

// Only the empty kind and ids lose their keys; a longitude of 0 is a real position and is still
// written. Ten nanoseconds appear as .00000001 because the ninth digit, a zero, is dropped.
TEST(SerializeLocationReport, WritesExactText) {
  const struct {
    const char* name;
    LocationReport r;
    const char* want;
  } cases[] = {
      {"empty kind and ids have no keys",
       {"01HZX3K7Q9", "a1b2c3", Time{kRef, 0, 0}, 52.5, -1.25, "", "", "", ""},
       R"({"location_id":"01HZX3K7Q9","node_id":"a1b2c3","reported_at":"2006-01-02T15:04:05Z",)"
       R"("lat":52.5,"lon":-1.25})"},
      {"every key, in order",
       {"L", "ffffff", Time{kRef, 10, -28'800}, -89.9999999, 179.123456789, "repeater", "o", "t", "d"},
       R"({"location_id":"L","node_id":"ffffff","reported_at":"2006-01-02T07:04:05.00000001-08:00",)"
       R"("lat":-89.9999999,"lon":179.123456789,"kind":"repeater","org_id":"o","tenant_id":"t",)"
       R"("deployment_id":"d"})"},
      {"zero position and a near-zero latitude",
       {"", "", Time{}, 5e-8, 0, "beacon", "", "", ""},
       R"({"location_id":"","node_id":"","reported_at":"1970-01-01T00:00:00Z","lat":5e-8,)"
       R"("lon":0,"kind":"beacon"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(SerializeLocationReport(c.r)), c.want);
  }
}

TEST(SensorSerializers, FailOnlyForValuesJsonCannotCarry) {
  const Time ok{kRef, 0, 0};
  // The first second of year 10000 in UTC, just past the four-digit years a timestamp can show.
  const Time year10000{253'402'300'800, 0, 0};
  // One second before the start of year 0, so the last second of year -1.
  const Time yearMinus1{-62'167'219'201, 0, 0};
  // The serializers run while this table is built, and the loop only inspects the stored results.
  // In the first row a good channel precedes the NaN one: a single bad value fails the whole
  // observation instead of being left out.
  const struct {
    const char* name;
    Result<Bytes> got;
    const ErrorSentinel* want;
  } cases[] = {
      {"observation NaN value",
       SerializeSensorObservation({"", "n", ok, {{"a", "x", 1}, {"b", "x", kNaN}}, "", "", "", ""}),
       &ErrUnsupportedValue},
      {"observation infinite value",
       SerializeSensorObservation({"", "n", ok, {{"a", "x", -kInf}}, "", "", "", ""}),
       &ErrUnsupportedValue},
      {"observation year 10000",
       SerializeSensorObservation({"", "n", year10000, {{"a", "x", 1}}, "", "", "", ""}),
       &ErrYearOutOfRange},
      {"observation year -1",
       SerializeSensorObservation({"", "n", yearMinus1, {}, "", "", "", ""}), &ErrYearOutOfRange},
      {"location NaN latitude",
       SerializeLocationReport({"", "n", ok, kNaN, 0, "", "", "", ""}), &ErrUnsupportedValue},
      {"location infinite longitude",
       SerializeLocationReport({"", "n", ok, 0, kInf, "", "", "", ""}), &ErrUnsupportedValue},
      {"location year 10000",
       SerializeLocationReport({"", "n", year10000, 0, 0, "", "", "", ""}), &ErrYearOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message reads the unexpected text. That is valid because it is evaluated only if the
    // check fails, when a value is present.
    ASSERT_FALSE(c.got.has_value()) << std::string(c.got->begin(), c.got->end());
    EXPECT_TRUE(c.got.error().Is(*c.want)) << c.got.error().Message();
  }
}

TEST(EncodeGeoChannels, RoundsHalvesAwayFromZero) {
  // Degrees are scaled by 1e7 and rounded to whole units. 0.00000005 gives 0.5 and becomes 1,
  // where rounding halves to even would give 0; -0.00000025 gives -2.5 and becomes -3. 0.00000004
  // gives 0.4 and becomes 0.
  const struct {
    double lat, lon;
    double want_lat, want_lon;
  } cases[] = {
      {52.5, -1.25, 525'000'000, -12'500'000},
      {0.00000005, -0.00000005, 1, -1},
      {0.00000004, -0.00000004, 0, 0},
      {0.00000015, -0.00000025, 2, -3},
      {90, -180, 900'000'000, -1'800'000'000},
      {51.4778, -0.0015, 514'778'000, -15'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lat << "," << c.lon);
    // The order is part of the contract: latitude first, longitude second.
    const std::array<SensorChannel, 2> ch = EncodeGeoChannels(c.lat, c.lon);
    EXPECT_EQ(ch[0].ID, "latitude");
    EXPECT_EQ(ch[0].Type, "int32x1e-7");
    // Compared as doubles, so a negative zero from rounding a tiny negative angle would still
    // equal 0.
    EXPECT_EQ(ch[0].Value, c.want_lat);
    EXPECT_EQ(ch[1].ID, "longitude");
    EXPECT_EQ(ch[1].Type, "int32x1e-7");
    EXPECT_EQ(ch[1].Value, c.want_lon);
  }
}

TEST(ExtractLocation, NeedsBothCoordinatesWithinBounds) {
  // Raw values are in units of 1e-7 degrees, so the limits are 900000000 for latitude and
  // 1800000000 for longitude, both included. The last channel with a given id wins, and only that
  // one is judged: 999999999 followed by 10000000 gives a valid latitude of 1, while a good value
  // followed by 900000001 gives no location.
  const struct {
    const char* name;
    std::vector<SensorChannel> in;
    GeoLocation want;
  } cases[] = {
      {"both present",
       {{"latitude", "int32x1e-7", 525'000'000}, {"longitude", "int32x1e-7", -12'500'000}},
       {52.5, -1.25, true}},
      {"zero position is valid", {{"longitude", "", 0}, {"latitude", "", 0}}, {0, 0, true}},
      {"bounds included",
       {{"latitude", "", -900'000'000}, {"longitude", "", 1'800'000'000}},
       {-90, 180, true}},
      {"latitude out of range",
       {{"latitude", "int32x1e-7", 900'000'001}, {"longitude", "int32x1e-7", 0}},
       {0, 0, false}},
      {"longitude out of range",
       {{"latitude", "", 0}, {"longitude", "", -1'800'000'001}},
       {0, 0, false}},
      {"only latitude", {{"latitude", "int32x1e-7", 10}}, {0, 0, false}},
      {"only longitude", {{"longitude", "int32x1e-7", 10}}, {0, 0, false}},
      {"nothing", {}, {0, 0, false}},
      {"later channel replaces earlier, type ignored, others skipped",
       {{"latitude", "int32x1e-7", 999'999'999},
        {"battery", "percent", 50},
        {"longitude", "deg", 20'000'000},
        {"latitude", "whatever", 10'000'000}},
       {1, 2, true}},
      {"later out-of-range channel spoils an earlier good one",
       {{"latitude", "", 10'000'000}, {"longitude", "", 0}, {"latitude", "", 900'000'001}},
       {0, 0, false}},
      {"NaN is not valid", {{"latitude", "", kNaN}, {"longitude", "", 0}}, {0, 0, false}},
      {"ids match exactly", {{"Latitude", "", 1}, {"longitude", "", 1}}, {0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GeoLocation got = ExtractLocation(c.in);
    // Valid is the only way to tell the two apart: a failed extraction returns 0, 0, which is also
    // a legitimate position.
    EXPECT_EQ(got.Valid, c.want.Valid);
    EXPECT_DOUBLE_EQ(got.Lat, c.want.Lat);
    EXPECT_DOUBLE_EQ(got.Lon, c.want.Lon);
  }
}

TEST(ExtractLocation, ReadsBackEncodedChannels) {
  const std::array<SensorChannel, 2> ch = EncodeGeoChannels(-33.8688197, 151.2092955);
  const GeoLocation got = ExtractLocation(ch);
  EXPECT_TRUE(got.Valid);
  // Exact equality holds only if the reader divides the whole number by 1e7 as done here;
  // multiplying by 1e-7 could differ in the last bit.
  EXPECT_EQ(got.Lat, -338688197 / 1e7);
  EXPECT_EQ(got.Lon, 1512092955 / 1e7);
}

// The role counts only when it is marked as known: a gateway role with known false still maps to
// beacon, and so do known but undefined roles such as 3 and 255.
TEST(AssetKindForRole, MapsKnownRolesAndDefaultsToBeacon) {
  const struct {
    std::uint8_t role;
    bool known;
    const char* want;
  } cases[] = {
      {NodeRoleBeacon, true, "beacon"},      {NodeRoleGateway, true, "gateway"},
      {NodeRoleRepeater, true, "repeater"},  {3, true, "beacon"},
      {255, true, "beacon"},                 {NodeRoleGateway, false, "beacon"},
      {NodeRoleRepeater, false, "beacon"},   {NodeRoleBeacon, false, "beacon"},
  };
  for (const auto& c : cases) {
    // The braces widen the role to int; a std::uint8_t would be printed as a character.
    SCOPED_TRACE(::testing::Message() << int{c.role} << " known=" << c.known);
    EXPECT_EQ(AssetKindForRole(c.role, c.known), c.want);
  }
}

}  // namespace
}  // namespace quibo::protocol::json_payloads_sensor_test
