// Reactions to received frames and the line printed for each.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/stdout_line.h"
#include "simulator/drone_internal.h"
#include "simulator/gcs_frames.h"
#include "sim_test_util.h"

namespace quibo::simulator {
namespace {

using testing::FromHex;
using testing::Hex;

// Copies v in host byte order, which is little endian on a little-endian host. p must already hold
// off + 4 bytes.
void PutLE32(Bytes& p, std::size_t off, std::uint32_t v) { std::memcpy(p.data() + off, &v, 4); }

// A COMMAND_INT payload (35 bytes, v2 form) for cmd with x, y, z.
Bytes CommandIntPayload(std::uint16_t cmd, std::int32_t x, std::int32_t y, float z) {
  // The four float parameters in bytes 0 to 15 and the target and frame bytes from 30 on stay
  // zero. MAVLink puts wider fields first, so the 2-byte command comes after x, y and z, at offset
  // 28.
  Bytes p(35, 0);
  PutLE32(p, 16, static_cast<std::uint32_t>(x));
  PutLE32(p, 20, static_cast<std::uint32_t>(y));
  std::memcpy(p.data() + 24, &z, 4);
  p[28] = static_cast<std::uint8_t>(cmd);
  p[29] = static_cast<std::uint8_t>(cmd >> 8);
  return p;
}

// n must not exceed b.size(). Used to cut a payload right behind its command field.
Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Builds a MAVLink 1 frame: six header bytes, the payload and two checksum bytes. The length goes
// into one byte, so the payload may have at most 255 bytes. Sequence 5, system 255 and component
// 190 reappear in the expected printed lines.
Bytes V1(std::uint8_t msgid, ByteView payload) {
  Bytes f;
  f.reserve(8 + payload.size());
  for (std::uint8_t b : {std::uint8_t{0xFE}, static_cast<std::uint8_t>(payload.size()),
                         std::uint8_t{5}, std::uint8_t{255}, std::uint8_t{190}, msgid}) {
    f.push_back(b);
  }
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0);
  f.push_back(0);  // checksum not read by the drone
  return f;
}

Bytes V2(std::uint32_t msgid, ByteView payload) {
  // System 255, component 190 and sequence 9 are the values the printed lines below expect.
  return buildV2FrameFrom(255, 190, 9, msgid, payload, 0);
}

// Holds what a reaction can change: the gimbal target, the sequence counter and the frames sent
// back. All three persist across Feed calls, so a test can feed several frames and look at the sum
// of their effects.
struct Reaction {
  gimbalState gimbal;
  std::vector<Bytes> sent;
  explicit Reaction(const DroneConfig& cfg = DefaultDroneConfig()) : gimbal(newGimbalState(cfg)) {}
  // The configuration given to the constructor is not kept. A test that uses another one has to
  // pass it here as well.
  void Feed(const Bytes& frame, const DroneConfig& cfg = DefaultDroneConfig()) {
    reactToCommand(frame, cfg, gimbal, seq, [this](const Bytes& f) { sent.push_back(f); });
  }
  seqCounter seq;
};

// A fresh gimbal targets azimuth 0 and elevation -30. Full deflection of 1000 moves an axis by 5
// degrees, so x = 500 gives -30 + 2.5 = -27.5. In the v1 row the bytes 18 FC are r = -1000, and 0
// - 5 wraps to 355. Eight payload bytes are the least that moves the gimbal, as r ends at byte 7.
TEST(React, ManualControlNudgesTheTarget) {
  struct Case {
    const char* name;
    Bytes frame;
    double az, el;
  } cases[] = {
      {"full yaw right", BuildManualControl(0, 0, 500, 1000, 0, 1, 0), 5, -30},
      {"half pitch forward", BuildManualControl(500, 0, 0, 0, 0, 1, 0), 0, -27.5},
      {"y and z ignored", BuildManualControl(0, 1000, 1000, 0, 0xFFFF, 1, 0), 0, -30},
      {"8-byte payload still moves", V2(69, Bytes{0xE8, 0x03, 0, 0, 0, 0, 0, 0}), 0, -25},
      {"7-byte payload does not", V2(69, Bytes{0xE8, 0x03, 0, 0, 0, 0, 0}), 0, -30},
      {"v1 works too", V1(69, Bytes{0, 0, 0, 0, 0, 0, 0x18, 0xFC, 0, 0, 1}), 355, -30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reaction r;
    r.Feed(c.frame);
    EXPECT_DOUBLE_EQ(r.gimbal.tgtAz, c.az);
    EXPECT_DOUBLE_EQ(r.gimbal.tgtEl, c.el);
    // MANUAL_CONTROL is a stream of stick positions, not a command, so no acknowledgement may go
    // out.
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(React, RoiCommandIntAimsTheGimbalInBothVersions) {
  // 40.01 N at the drone's longitude and altitude: due north, level.
  const Bytes p = CommandIntPayload(195, 400'100'000, -740'000'000, 150);
  for (const Bytes& f : {V2(75, p), V1(75, p)}) {
    SCOPED_TRACE(f[0] == 0xFE ? "v1" : "v2");
    Reaction r;
    // The default azimuth target is already 0, the expected answer. Starting from 123 makes sure
    // the command itself set it.
    r.gimbal.tgtAz = 123;
    r.Feed(f);
    EXPECT_NEAR(r.gimbal.tgtAz, 0, 1e-6);
    EXPECT_NEAR(r.gimbal.tgtEl, 0, 1e-6);
    ASSERT_EQ(r.sent.size(), 1u);  // and acknowledged
    // In a v2 frame byte 7 is the low byte of the message id, here 77 for COMMAND_ACK, and the
    // payload starts at byte 10 with the command. The answer has this form for the v1 request too.
    EXPECT_EQ(r.sent[0][7], 77);
    EXPECT_EQ(r.sent[0][10], 195);
  }
}

// The command sits at bytes 28 and 29 in both COMMAND_INT and COMMAND_LONG, so 30 payload bytes
// are enough for an acknowledgement and 29 are not. That also lets a cut COMMAND_INT payload stand
// in for a COMMAND_LONG one.
TEST(React, EveryLongEnoughCommandIsAcknowledgedOnce) {
  struct Case {
    const char* name;
    Bytes frame;
    int acks;
    // Compared when acks is not 0; the zeros in the other rows are placeholders.
    int command;
  } cases[] = {
      {"command long", BuildCommandLong(203, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0), 1, 203},
      {"command long, 30 bytes", V2(76, Prefix(CommandIntPayload(531, 0, 0, 0), 30)), 1, 531},
      {"command long, 29 bytes", V2(76, Bytes(29, 0)), 0, 0},
      {"command int of another command", V2(75, CommandIntPayload(201, 0, 0, 0)), 1, 201},
      {"manual control", BuildManualControl(0, 0, 0, 0, 0, 1, 0), 0, 0},
      {"garbage", FromHex("0102030405060708090a0b0c"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reaction r;
    r.Feed(c.frame);
    ASSERT_EQ(static_cast<int>(r.sent.size()), c.acks);
    if (c.acks) {
      // The command is read back low byte first: 531 arrives as 0x13, 0x02, and 19 + 2 * 256 =
      // 531.
      EXPECT_EQ(r.sent[0][10] | (r.sent[0][11] << 8), c.command);
    }
  }
}

TEST(React, AcknowledgementsDrawFromTheSharedSequence) {
  Reaction r;
  // 258 commands take the one-byte sequence past its end: 0 to 255, then 0 and 1.
  for (int i = 0; i < 258; ++i) r.Feed(BuildCommandLong(1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0));
  ASSERT_EQ(r.sent.size(), 258u);
  EXPECT_EQ(r.sent[0][4], 0);
  EXPECT_EQ(r.sent[255][4], 255);
  EXPECT_EQ(r.sent[256][4], 0);  // wrapped
}

// An empty expected line stands for silence, which is what heartbeats get in both versions. The
// short v1 frame declares 0x10 = 16 payload bytes, the short v2 frame 0x20 = 32, and both hold 12
// bytes in all. Nine bytes of MANUAL_CONTROL print the general line, although eight are enough to
// move the gimbal.
TEST(PrintedLines, OneLinePerCase) {
  // 87.25 is exact in a float and lies halfway between two printable values. With one decimal the
  // tie goes to the even digit, hence 87.2 in the expected line.
  const Bytes roi = CommandIntPayload(195, 401'234'567, -741'000'000, 87.25f);
  struct Case {
    const char* name;
    Bytes datagram;
    std::string line;
  } cases[] = {
      {"short datagram", FromHex("fd0102"), "[sim/mavlink] raw len=3 hex=fd0102"},
      {"bad magic", Bytes(12, 0xAB), "[sim/mavlink] raw len=12 hex=abababababababababababab"},
      {"short v1", FromHex("fe1000000000000000000000"), "[sim/mavlink] short v1 frame len=12"},
      {"v1 heartbeat", V1(0, Bytes(9, 0)), ""},
      {"v1 other", V1(30, Bytes{1, 2, 3, 4}), "[sim/mavlink] v1 msgid=30 sysid=255 compid=190 seq=5 len=4 payload=01020304"},
      {"short v2", FromHex("fd20000000ff000000000000"), "[sim/mavlink] short v2 frame len=12 declared=32"},
      {"v2 heartbeat", heartbeat(0, DefaultDroneConfig()), ""},
      {"manual control", BuildManualControl(1000, -200, 50, 101, 0, 1, 3),
       "[sim/mavlink] MANUAL_CONTROL x=1000 y=-200 z=50 r=101 (↑pitch-fwd ←roll-left yaw-right)"},
      {"manual control centred", BuildManualControl(100, -100, 0, 0, 0, 1, 3),
       "[sim/mavlink] MANUAL_CONTROL x=100 y=-100 z=0 r=0 (center)"},
      {"manual control, 9 bytes", V2(69, Bytes(9, 0)),
       "[sim/mavlink] msgid=69 sysid=255 compid=190 seq=9 len=9 payload=000000000000000000"},
      {"roi", V2(75, roi),
       "[sim/mavlink] KORVAL DO_SET_ROI_LOCATION lat=40.1234567 lon=-74.1000000 alt=87.2m (gimbal slewing to ROI)"},
      {"command int", V2(75, CommandIntPayload(204, 0, 0, 0)),
       "[sim/mavlink] KORVAL COMMAND_INT cmd=204 (DO_MOUNT_CONFIGURE)"},
      {"command long", BuildCommandLong(531, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0),
       "[sim/mavlink] KORVAL COMMAND_LONG cmd=531 (SET_CAMERA_ZOOM)"},
      {"command long, unnamed", BuildCommandLong(400, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0),
       "[sim/mavlink] KORVAL COMMAND_LONG cmd=400 (MAV_CMD)"},
      {"short command long", V2(76, Bytes(4, 0xAA)),
       "[sim/mavlink] msgid=76 sysid=255 compid=190 seq=9 len=4 payload=aaaaaaaa"},
      {"drone's own telemetry", mountOrientation(4, 0, 0),
       "[sim/mavlink] msgid=265 sysid=1 compid=1 seq=4 len=16 payload=" + std::string(32, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mavlinkFrameLine(c.datagram), c.line);
    // The capture has to exist before the print, and a new one per case keeps the lines of earlier
    // cases out.
    StdoutCapture out;
    printMAVLinkFrame(c.datagram);
    // Silence means no output at all: a blank line would make Lines() differ from the empty
    // vector.
    EXPECT_EQ(out.Lines(), c.line.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.line});
  }
}

// An axis is named once it is more than 100 away from zero: 100 still counts as centred, 101 does
// not. The tags keep the order pitch, roll, throttle, yaw, whichever is larger, and "(center)"
// stands when none applies.
TEST(PrintedLines, ArrowGlossTags) {
  struct Case {
    std::int16_t x, y, z, r;
    const char* want;
  } cases[] = {
      {0, 0, 0, 0, "(center)"},
      {101, 0, 0, 0, "(↑pitch-fwd)"},
      {-101, 101, 0, 0, "(↓pitch-back →roll-right)"},
      {0, 0, 500, -1000, "(throttle-up yaw-left)"},
      {0, 0, -101, 0, "(throttle-down)"},
      {100, -100, 100, -100, "(center)"},
  };
  for (const auto& c : cases) EXPECT_EQ(arrowGloss(c.x, c.y, c.z, c.r), c.want);
}

}  // namespace
}  // namespace quibo::simulator
