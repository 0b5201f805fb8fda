/*
 * Feeds hand-built telemetry lists to DecodeSensorTelemetry and checks the values, the Has flags
 * and where decoding stops. A list is a run of entries, each a channel byte, a type byte and
 * big-endian data whose length lppSize gives for the type. That length is what lets the decoder
 * step over types it does not use, and a length of 0 ends the list. Values found before the end
 * are kept; a list that yields none gives no result at all.
 */
#include "sensormesh/telemetry.h"

#include <gtest/gtest.h>

#include "support/mesh_frames.h"

namespace quibo::sensormesh {
namespace {

namespace mf = testsupport::meshframes;

using mf::B;

TEST(DecodeSensorTelemetry, NothingDecodable) {
  // In the cut case the temperature type needs two data bytes and has one, so the entry is dropped
  // and nothing remains.
  const Bytes cases[] = {
      B({}), B({1, 0x68}),           // too short
      B({1, 0, 1}),                  // type 0 has no size: ends the list at once
      B({1, 100, 0, 0, 0, 0}),       // a sized type that is only skipped
      B({1, 0x67, 0xFF}),            // cut data
      B({1, 200, 1, 2, 3}),          // unknown type
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeSensorTelemetry(c).has_value()) << c.size();
}

TEST(DecodeSensorTelemetry, Entries) {
  auto t = DecodeSensorTelemetry(B({1, 0x68, 0x50}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->NodeHint, "sensor");
  // Humidity counts in half percent: 0x50 is 80, so 40.0.
  EXPECT_DOUBLE_EQ(t->Hum, 40.0);
  EXPECT_TRUE(t->HasEnv);

  t = DecodeSensorTelemetry(B({1, 0x67, 0xFF, 0x38}));
  ASSERT_TRUE(t);
  // Signed tenths of a degree: 0xFF38 is -200, so -20.0.
  EXPECT_DOUBLE_EQ(t->Temp, -20.0);

  // 24-bit GPS, sign-extended from bit 23.
  t = DecodeSensorTelemetry(B({1, 136, 0xFF, 0xFF, 0xFF, 0x00, 0x27, 0x10, 9, 9, 9}));
  ASSERT_TRUE(t);
  // Ten-thousandths of a degree: 0xFFFFFF is -1, so -0.0001, and 0x002710 is 10000, so 1.0.
  EXPECT_DOUBLE_EQ(t->Lat, -0.0001);
  EXPECT_DOUBLE_EQ(t->Lon, 1.0);
  EXPECT_TRUE(t->HasGPS);

  // A skipped type by its size, then humidity; a later entry overwrites an earlier one.
  t = DecodeSensorTelemetry(B({1, 100, 9, 9, 9, 9, 1, 104, 10, 1, 104, 20}));
  ASSERT_TRUE(t);
  // The first humidity entry, 10, would give 5.0; the second, 20, gives 10.0 and wins.
  EXPECT_DOUBLE_EQ(t->Hum, 10.0);

  // Decoding stops at a type-0 entry, and a cut last entry is dropped; earlier ones stay.
  t = DecodeSensorTelemetry(mf::Cat({mf::LppTemp(12.3), B({1, 0, 1}), mf::LppHum(50)}));
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->Temp, 12.3);
  // The humidity entry behind the type-0 one is never reached, so Hum keeps its default.
  EXPECT_DOUBLE_EQ(t->Hum, 0);
  t = DecodeSensorTelemetry(mf::Cat({mf::LppTemp(12.3), B({1, 116, 1})}));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->HasVolt);

  t = DecodeSensorTelemetry(mf::Cat({mf::LppPress(1013.2), mf::LppVolt(402), mf::LppGPSHP(-33.8688, 151.2093),
                                     mf::LppU16(121, 0xFFF6), mf::LppU16(139, 1500),
                                     mf::LppU16(145, 33), mf::LppU16(146, 3599), B({1, 140, 2}),
                                     B({1, 141, 9})}));
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->Press, 1013.2, 1e-9);
  EXPECT_DOUBLE_EQ(t->Volt, 4.02);
  EXPECT_NEAR(t->Lat, -33.8688, 1e-7);
  EXPECT_NEAR(t->Lon, 151.2093, 1e-7);
  // Altitude is signed: 0xFFF6 is -10.
  EXPECT_DOUBLE_EQ(t->Alt, -10);
  EXPECT_EQ(t->SigWaveHeightMm, 1500);
  EXPECT_EQ(t->SpeedCms, 33);
  EXPECT_EQ(t->HeadingDdeg, 3599);
  EXPECT_EQ(t->Role, 2);
  EXPECT_EQ(t->Sats, 9);
  EXPECT_TRUE(t->HasAlt && t->HasWaveHeight && t->HasSpeed && t->HasHeading && t->HasRole && t->HasSats);
}

TEST(DecodeSensorTelemetry, StatusAndClockTrust) {
  // Bit 0 is the fix and bits 1 and 2 the time source, as in the SD record's status. The clock is
  // trusted only with source 2 and a time entry in the list: 0x07 has a fix and a time but source
  // 3, so it is not.
  const struct {
    Bytes list;
    bool fix;
    std::uint8_t src;
    bool trusted;
  } cases[] = {
      {B({1, 0x8A, 0x05}), true, 2, false},  // no time entry yet
      {mf::Cat({B({1, 0x8A, 0x05}), mf::LppTime(1700000000)}), true, 2, true},
      {mf::Cat({B({1, 0x8A, 0x04}), mf::LppTime(1700000000)}), false, 2, true},  // fix not consulted
      {mf::Cat({B({1, 0x8A, 0x03}), mf::LppTime(1700000000)}), true, 1, false},
      {mf::Cat({B({1, 0x8A, 0x07}), mf::LppTime(1700000000)}), true, 3, false},
  };
  for (const auto& c : cases) {
    auto t = DecodeSensorTelemetry(c.list);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->FixValid, c.fix);
    EXPECT_EQ(t->TimeSrc, c.src);
    EXPECT_EQ(t->ClockTrusted(), c.trusted);
  }
}

TEST(DecodeSensorTelemetry, RgbArray) {
  // One mask byte and twelve 16-bit counts make the 25 data bytes lppSize gives for type 142;
  // fewer would count as a cut entry.
  Bytes list{1, 142, 0b0101};
  for (int i = 0; i < 12; ++i) {
    list.push_back(0);
    list.push_back(static_cast<std::uint8_t>(i + 1));
  }
  auto t = DecodeSensorTelemetry(list);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->HasRgb);
  EXPECT_EQ(t->RgbPresent, 5);
  EXPECT_EQ(t->Rgb[0], (RgbCounts{1, 2, 3}));
  // The mask 0101 leaves bit 3 clear, yet the fourth sensor's counts are stored. Readers must
  // check RgbPresent before using them.
  EXPECT_EQ(t->Rgb[3], (RgbCounts{10, 11, 12}));
}

TEST(LppSize, Table) {
  // Sizes cover the data only, without the channel and type bytes. A 0 means the type has no known
  // size, so nothing after it can be located.
  const std::pair<int, int> cases[] = {{103, 2}, {104, 1}, {115, 2}, {116, 2}, {121, 2}, {133, 4},
                                       {136, 9}, {137, 8}, {138, 1}, {142, 25}, {2, 2}, {100, 4},
                                       {113, 6}, {134, 6}, {135, 3}, {240, 8}, {0, 0}, {1, 0}, {255, 0}};
  // The type stays an int so that a failure prints its number; a std::uint8_t would print as a
  // character.
  for (auto [type, size] : cases) EXPECT_EQ(lppSize(static_cast<std::uint8_t>(type)), size) << type;
}

}  // namespace
}  // namespace quibo::sensormesh
