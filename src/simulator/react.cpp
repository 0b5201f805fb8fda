// What the drone does with each received datagram: gimbal moves, acknowledgements, and the one
// printed line.

#include <QByteArray>
#include <string>

#include "base/stdout_line.h"
#include "clilog/format.h"
#include "mavlink/frame.h"
#include "simulator/drone_internal.h"
#include "simulator/le.h"

namespace quibo::simulator {

using detail::ReadF32;
using detail::ReadLE;

namespace {

constexpr std::size_t kCommandPayload = 30;  // command at offset 28 in COMMAND_INT and _LONG

// fromRawData borrows the bytes of b without copying; toHex then produces its own buffer, so the
// result does not depend on b.
std::string hex(ByteView b) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(b.data()),
                                 static_cast<qsizetype>(b.size()))
      .toHex()
      .toStdString();
}

struct roi {
  double lat, lon, alt;
};
// Latitude and longitude travel as degrees times 1e7: 473977420 becomes 47.397742. The reads reach
// byte 27, so callers first check for kCommandPayload bytes.
roi roiFromCommandInt(ByteView payload) {
  return {ReadLE<std::int32_t>(payload.data() + 16) / 1e7,
          ReadLE<std::int32_t>(payload.data() + 20) / 1e7, ReadF32(payload.data() + 24)};
}

std::uint16_t commandOf(ByteView payload) { return ReadLE<std::uint16_t>(payload.data() + 28); }

}  // namespace

// Frames that do not parse are ignored without a reply. Commands only change the gimbal's target
// here; the movement itself happens in gimbalState::slew.
void reactToCommand(ByteView frame, const DroneConfig& cfg, gimbalState& gimbal, seqCounter& seq,
                    const std::function<void(const Bytes&)>& send) {
  auto m = mavlink::Parse(frame);
  if (!m) return;
  const ByteView p = m->Payload;
  // The last field read, r, occupies bytes 6 and 7, hence the minimum of 8.
  if (m->MsgID == msgManualControl && p.size() >= 8) {
    const auto x = ReadLE<std::int16_t>(p.data());
    const auto r = ReadLE<std::int16_t>(p.data() + 6);
    // Each message shifts the target by up to 5 degrees at a stick value of 1000; r = 500 adds 2.5
    // degrees of azimuth. x drives elevation, while y, z and the buttons have no effect.
    gimbal.nudgeTarget(r / 1000.0 * 5, x / 1000.0 * 5);
  }
  if (m->MsgID == msgCommandInt && p.size() >= kCommandPayload && commandOf(p) == mavCmdDoSetROILoc) {
    const roi t = roiFromCommandInt(p);
    const bodyAim a = roiToBodyAimDeg(cfg, t.lat, t.lon, t.alt);
    gimbal.setTarget(a.az, a.el);
  }
  // A separate test, so an ROI command is acted on above and then acknowledged too. Every command
  // number gets an acknowledgement, even one that changes nothing, and a sequence number is taken
  // only when one is sent.
  if ((m->MsgID == msgCommandLong || m->MsgID == msgCommandInt) && p.size() >= kCommandPayload) {
    send(commandAck(seq.Next(), commandOf(p)));
  }
}

const char* mavCmdName(std::uint16_t cmd) {
  switch (cmd) {
    case 195: return "DO_SET_ROI_LOCATION";
    case 201: return "DO_SET_ROI";
    case 203: return "DO_DIGICAM_CONTROL";
    case 204: return "DO_MOUNT_CONFIGURE";
    case 531: return "SET_CAMERA_ZOOM";
    default: return "MAV_CMD";
  }
}

// Names each axis that is more than 100 away from centre; exactly 100 still counts as centred. x =
// 500 with r = -300 gives "(↑pitch-fwd yaw-left)".
std::string arrowGloss(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t r) {
  std::string tags;
  auto add = [&tags](bool on, const char* tag) {
    if (!on) return;
    if (!tags.empty()) tags += ' ';
    tags += tag;
  };
  add(x > 100, "↑pitch-fwd");
  add(x < -100, "↓pitch-back");
  add(y > 100, "→roll-right");
  add(y < -100, "←roll-left");
  add(z > 100, "throttle-up");
  add(z < -100, "throttle-down");
  add(r > 100, "yaw-right");
  add(r < -100, "yaw-left");
  return tags.empty() ? "(center)" : "(" + tags + ")";
}

// Returns the line to print, or an empty string for message 0, the heartbeat, which would
// otherwise flood the output. The generic lines read the header bytes directly, without
// mavlink::Parse, so they also describe frames that Parse rejects.
std::string mavlinkFrameLine(ByteView d) {
  using clilog::Format;
  if (d.size() < 12 || (d[0] != 0xFD && d[0] != 0xFE)) {
    return Format("[sim/mavlink] raw len=%d hex=%s", d.size(), hex(d));
  }
  const std::size_t n = d[1];
  if (d[0] == 0xFE) {
    // Version 1 has 6 header bytes and 2 checksum bytes around the payload; version 2 below has 10
    // and 2. Testing this first keeps the later subspan and field reads inside the datagram.
    if (d.size() < n + 8) return Format("[sim/mavlink] short v1 frame len=%d", d.size());
    if (d[5] == 0) return {};
    return Format("[sim/mavlink] v1 msgid=%d sysid=%d compid=%d seq=%d len=%d payload=%s", d[5],
                  d[3], d[4], d[2], n, hex(d.subspan(6, n)));
  }
  if (d.size() < n + 12) {
    return Format("[sim/mavlink] short v2 frame len=%d declared=%d", d.size(), n);
  }
  // The version 2 message ID is 24 bits, low byte first: 4C 00 00 is 76.
  const std::uint32_t id = d[7] | (std::uint32_t{d[8]} << 8) | (std::uint32_t{d[9]} << 16);
  if (id == 0) return {};
  if (id == msgManualControl && n >= 10) {
    const auto x = ReadLE<std::int16_t>(d.data() + 10);
    const auto y = ReadLE<std::int16_t>(d.data() + 12);
    const auto z = ReadLE<std::int16_t>(d.data() + 14);
    const auto r = ReadLE<std::int16_t>(d.data() + 16);
    return Format("[sim/mavlink] MANUAL_CONTROL x=%d y=%d z=%d r=%d %s", x, y, z, r,
                  arrowGloss(x, y, z, r));
  }
  if (id == msgCommandInt || id == msgCommandLong) {
    // If parsing fails or the payload is too short, control falls through to the generic hex line
    // at the end.
    auto m = mavlink::Parse(d);
    if (m && m->Payload.size() >= kCommandPayload) {
      const std::uint16_t cmd = commandOf(m->Payload);
      if (id == msgCommandLong) {
        return Format("[sim/mavlink] KORVAL COMMAND_LONG cmd=%d (%s)", cmd, mavCmdName(cmd));
      }
      if (cmd == mavCmdDoSetROILoc) {
        const roi t = roiFromCommandInt(m->Payload);
        return Format(
            "[sim/mavlink] KORVAL DO_SET_ROI_LOCATION lat=%.7f lon=%.7f alt=%.1fm (gimbal "
            "slewing to ROI)",
            t.lat, t.lon, t.alt);
      }
      return Format("[sim/mavlink] KORVAL COMMAND_INT cmd=%d (%s)", cmd, mavCmdName(cmd));
    }
  }
  return Format("[sim/mavlink] msgid=%d sysid=%d compid=%d seq=%d len=%d payload=%s", id, d[5],
                d[6], d[4], n, hex(d.subspan(10, n)));
}

void printMAVLinkFrame(ByteView datagram) {
  const std::string line = mavlinkFrameLine(datagram);
  if (!line.empty()) WriteStdoutLine(line);
}

}  // namespace quibo::simulator
