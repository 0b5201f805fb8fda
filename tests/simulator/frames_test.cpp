// The drone's telemetry frames and the ground-station builders: exact bytes, checksums.

#include <gtest/gtest.h>

#include <cstring>

#include "mavlink/frame.h"
#include "simulator/drone_internal.h"
#include "simulator/gcs_frames.h"
#include "sim_test_util.h"

namespace quibo::simulator {
namespace {

using testing::FromHex;
using testing::Hex;

// Builds frames in memory and checks them in three ways: against literal hex, by recomputing the
// checksum, and field by field. These readers take an offset within the payload and add the 10
// header bytes themselves; the tests that index a frame directly have to add them by hand. I32 and
// F32 copy bytes in host order and so expect a little-endian machine.
std::int32_t I32(const Bytes& f, std::size_t off) {
  std::int32_t v;
  std::memcpy(&v, f.data() + 10 + off, 4);
  return v;
}
// Puts the value together low byte first, so it does not depend on the host's byte order.
std::uint16_t U16(const Bytes& f, std::size_t off) {
  return static_cast<std::uint16_t>(f[10 + off] | (f[11 + off] << 8));
}
float F32(const Bytes& f, std::size_t off) {
  float v;
  std::memcpy(&v, f.data() + 10 + off, 4);
  return v;
}

// n zero bytes in hex.
std::string Z(int n) { return std::string(2 * static_cast<std::size_t>(n), '0'); }

TEST(DroneFrames, GoldenBytes) {
  const DroneConfig cfg = DefaultDroneConfig();
  // The wanted hex is header, payload and checksum in turn. In the manual control rows 0b is the
  // payload length 11, ff be the sender 255/190 and 45 message 69; x=1000 is 0x03e8 and shows as
  // e803. Payloads keep their trailing zeros: the digicam command ends in zeros and still has its
  // full length of 33 (21).
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"first heartbeat", heartbeat(0, cfg),
       "fd090000000101000000" "000000000200800403" "e8e7"},
      {"manual control at rest", BuildManualControl(0, 0, 0, 0, 0, 1, 0),
       "fd0b000000ffbe450000" + Z(8) + "000001" "3579"},
      {"manual control x=1000", BuildManualControl(1000, 0, 0, 0, 0, 1, 0),
       "fd0b000000ffbe450000" "e803" + Z(6) + "000001" "7a5f"},
      {"digicam command long", BuildCommandLong(203, 6, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0),
       "fd21000000ffbe4c0000" "0000c040" "0000803f" "00000000" "00004040" + Z(12) +
           "cb00010000" "4f8f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.got), c.want);
  }
}

TEST(DroneFrames, EveryFrameIsTwelveLongerThanItsPayloadWithItsOwnChecksum) {
  const DroneConfig cfg = DefaultDroneConfig();
  struct Case {
    Bytes f;
    std::uint32_t id;
    std::size_t payload;
    std::uint8_t extra;
  } cases[] = {
      {heartbeat(7, cfg), 0, 9, 50},          {gpsRawInt(7, cfg), 24, 30, 24},
      {attitude(7, cfg), 30, 28, 39},         {globalPositionInt(7, cfg), 33, 28, 104},
      {commandAck(7, 203), 77, 10, 143},      {homePosition(7, cfg), 242, 16, 104},
      {mountOrientation(7, 10, -20), 265, 16, 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Ten header bytes and two checksum bytes make the twelve.
    ASSERT_EQ(c.f.size(), c.payload + 12);
    auto m = mavlink::Parse(c.f);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->MsgID, c.id);
    EXPECT_EQ(m->Seq, 7);
    EXPECT_EQ(m->SysID, 1);
    EXPECT_EQ(m->CompID, 1);
    // The checksum leaves out the leading fd and its own two bytes, hence size minus 3: a 21-byte
    // heartbeat is summed over bytes 1 to 18. The extra is mixed in but is not part of the frame,
    // so both ends must know it.
    const std::uint16_t crc = MAVLinkCRC(ByteView(c.f).subspan(1, c.f.size() - 3), c.extra);
    EXPECT_EQ(c.f[c.f.size() - 2], crc & 0xFF);
    EXPECT_EQ(c.f[c.f.size() - 1], crc >> 8);
  }
}

TEST(DroneFrames, DefaultPayloadFields) {
  const DroneConfig cfg = DefaultDroneConfig();
  const Bytes gpi = globalPositionInt(0, cfg);
  EXPECT_EQ(I32(gpi, 4), 400'000'000);
  EXPECT_EQ(I32(gpi, 8), -740'000'000);
  EXPECT_EQ(I32(gpi, 12), 150'000);
  // Height above home in millimetres: 150 m less the home altitude of 30 m, which is checked
  // below, gives 120,000.
  EXPECT_EQ(I32(gpi, 16), 120'000);
  // The largest 16-bit value is MAVLink's mark for an unknown heading.
  EXPECT_EQ(U16(gpi, 26), 65535);
  const Bytes home = homePosition(0, cfg);
  EXPECT_EQ(I32(home, 8), 30'000);
  const Bytes gps = gpsRawInt(0, cfg);
  EXPECT_EQ(U16(gps, 20), 80);     // eph, cm
  EXPECT_EQ(U16(gps, 22), 65535);  // epv
  EXPECT_EQ(gps[10 + 28], 3);      // fix type
  EXPECT_EQ(gps[10 + 29], 14);     // satellites
  const Bytes mount = mountOrientation(0, 350.5, -30);
  EXPECT_FLOAT_EQ(F32(mount, 8), -30);
  EXPECT_FLOAT_EQ(F32(mount, 12), 350.5);
  const Bytes ack = commandAck(0, 531);
  EXPECT_EQ(U16(ack, 0), 531);
  EXPECT_EQ(ack[12], 0);  // accepted
}

TEST(DroneFrames, DisarmedAndHeadingShowInTheirFields) {
  DroneConfig cfg = DefaultDroneConfig();
  cfg.Armed = false;
  cfg.HeadingDeg = 90;
  cfg.CustomMode = 0x01020304;
  const Bytes hb = heartbeat(0, cfg);
  // Byte 6 of the payload is the base mode, 0x80 in the armed golden heartbeat and 0 once
  // disarmed.
  EXPECT_EQ(hb[10 + 6], 0);
  EXPECT_EQ(Hex(Bytes(hb.begin() + 10, hb.begin() + 14)), "04030201");
  // Yaw is sent in radians, so a heading of 90 degrees becomes half of pi.
  EXPECT_FLOAT_EQ(F32(attitude(0, cfg), 12), static_cast<float>(3.14159265358979 / 2));
}

TEST(GCSFrames, SequenceAndComponentAsPassed) {
  const Bytes a = BuildCommandLongFromComp(25, 531, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 255);
  ASSERT_EQ(a.size(), 45u);
  EXPECT_EQ(a[4], 255);
  EXPECT_EQ(a[6], 25);
  // Two hex digits stand for one byte, so position 12 is byte 6, the component: be is 190, used
  // when the caller names none.
  EXPECT_EQ(Hex(BuildCommandLong(531, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 9)).substr(12, 2), "be");
  const Bytes m = BuildManualControl(-1, 2, -3, 4, 0x8001, 7, 200);
  ASSERT_EQ(m.size(), 23u);
  EXPECT_EQ(m[4], 200);
  // The slice is the whole 11-byte payload. Negative axes are two's complement, low byte first: -1
  // is ffff and -3 is fdff. The buttons 0x8001 become 0180, and the target 07 comes last.
  EXPECT_EQ(Hex(Bytes(m.begin() + 10, m.begin() + 21)), "ffff0200fdff0400018007");
}

}  // namespace
}  // namespace quibo::simulator
