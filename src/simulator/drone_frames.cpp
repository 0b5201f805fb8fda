// MAVLink 2 frames the simulated drone sends.

#include <cmath>
#include <limits>
#include <numbers>

#include "mavlink/crc.h"
#include "simulator/drone_internal.h"
#include "simulator/le.h"

namespace quibo::simulator {

using detail::AppendF32;
using detail::AppendLE;

namespace {

// The angle is not wrapped: 270 degrees becomes about 4.712, not a negative angle.
float radians(double deg) { return static_cast<float>(deg * std::numbers::pi / 180.0); }

// Truncation toward zero, as the payload fields take it; values beyond the field saturate
// instead of being undefined.
template <typename T>
T trunc(double v) {
  // NaN passes neither bound test below, so it needs its own case before the cast.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

// crcExtra is specific to each message type; a receiver using another value for that id rejects
// the frame.
std::uint16_t MAVLinkCRC(ByteView data, std::uint8_t crcExtra) { return mavlink::crc16(data, crcExtra); }

// The length field is one byte, so payload must not exceed 255 bytes. The message id goes out low
// byte first: 265 becomes 09 01 00.
Bytes buildV2FrameFrom(std::uint8_t sys, std::uint8_t comp, std::uint8_t seq, std::uint32_t msgid,
                       ByteView payload, std::uint8_t crcExtra) {
  Bytes f{0xFD, static_cast<std::uint8_t>(payload.size()), 0, 0, seq, sys, comp,
          static_cast<std::uint8_t>(msgid), static_cast<std::uint8_t>(msgid >> 8),
          static_cast<std::uint8_t>(msgid >> 16)};
  // 10 header bytes and 2 checksum bytes surround the payload.
  f.reserve(12 + payload.size());
  AppendBytes(f, payload);
  // Must come after the payload is appended; the checksum covers everything except the start byte.
  AppendLE<std::uint16_t>(f, MAVLinkCRC(ByteView(f).subspan(1), crcExtra));
  return f;
}

Bytes buildV2Frame(std::uint8_t seq, std::uint32_t msgid, ByteView payload, std::uint8_t crcExtra) {
  return buildV2FrameFrom(droneSysID, droneCompID, seq, msgid, payload, crcExtra);
}

// Here and in the builders below, the order of the appends is the wire layout. MAVLink puts wider
// fields first, so CustomMode leads the single bytes; reordering lines would still give a valid
// checksum but wrong values.
Bytes heartbeat(std::uint8_t seq, const DroneConfig& cfg) {
  Bytes p;
  AppendLE<std::uint32_t>(p, cfg.CustomMode);
  p.push_back(2);  // quadrotor
  p.push_back(0);  // generic autopilot
  p.push_back(cfg.Armed ? mavBaseModeArmed : 0);
  p.push_back(cfg.SystemStat);
  p.push_back(3);  // MAVLink version
  return buildV2Frame(seq, msgHeartbeat, p, crcHeartbeat);
}

// Degrees are scaled by 1e7 and metres to millimetres: Lat 40.0 is sent as 400000000, AltMSLM
// 150.0 as 150000. HeadingDeg is not used here; attitude carries it.
Bytes globalPositionInt(std::uint8_t seq, const DroneConfig& cfg) {
  Bytes p;
  AppendLE<std::uint32_t>(p, 0);
  AppendLE<std::int32_t>(p, trunc<std::int32_t>(cfg.Lat * 1e7));
  AppendLE<std::int32_t>(p, trunc<std::int32_t>(cfg.Lon * 1e7));
  AppendLE<std::int32_t>(p, trunc<std::int32_t>(cfg.AltMSLM * 1000));
  AppendLE<std::int32_t>(p, trunc<std::int32_t>(cfg.RelAltM * 1000));
  AppendLE<std::int16_t>(p, 0);
  AppendLE<std::int16_t>(p, 0);
  AppendLE<std::int16_t>(p, 0);
  AppendLE<std::uint16_t>(p, 65535);
  return buildV2Frame(seq, msgGlobalPosInt, p, crcGlobalPosInt);
}

Bytes attitude(std::uint8_t seq, const DroneConfig& cfg) {
  Bytes p;
  AppendLE<std::uint32_t>(p, 0);
  AppendF32(p, radians(cfg.RollDeg));
  AppendF32(p, radians(cfg.PitchDeg));
  AppendF32(p, radians(cfg.HeadingDeg));
  AppendF32(p, 0);
  AppendF32(p, 0);
  AppendF32(p, 0);
  return buildV2Frame(seq, msgAttitude, p, crcAttitude);
}

// The coordinates stay zero; the position travels in globalPositionInt. The error is sent in
// hundredths of a metre, so 0.8 becomes 80.
Bytes gpsRawInt(std::uint8_t seq, const DroneConfig& cfg) {
  Bytes p;
  AppendLE<std::uint64_t>(p, 0);
  AppendLE<std::int32_t>(p, 0);
  AppendLE<std::int32_t>(p, 0);
  AppendLE<std::int32_t>(p, 0);
  AppendLE<std::uint16_t>(p, trunc<std::uint16_t>(100 * cfg.GPSEPHm));
  AppendLE<std::uint16_t>(p, 65535);
  AppendLE<std::uint16_t>(p, 0);
  AppendLE<std::uint16_t>(p, 0);
  p.push_back(cfg.GPSFixType);
  p.push_back(14);
  return buildV2Frame(seq, msgGPSRawInt, p, crcGPSRawInt);
}

// Home shares the drone's own latitude and longitude and differs only in altitude. The payload
// stops after 16 bytes; MAVLink 2 receivers read absent trailing bytes as zero.
Bytes homePosition(std::uint8_t seq, const DroneConfig& cfg) {
  Bytes p;
  AppendLE<std::int32_t>(p, trunc<std::int32_t>(cfg.Lat * 1e7));
  AppendLE<std::int32_t>(p, trunc<std::int32_t>(cfg.Lon * 1e7));
  // RelAltM is not derived from this: the defaults agree (150 - 30 = 120), but changing one
  // altitude means adjusting the others by hand.
  AppendLE<std::int32_t>(p, trunc<std::int32_t>(cfg.HomeAltMSLM * 1000));
  AppendF32(p, 0);
  return buildV2Frame(seq, msgHomePosition, p, crcHomePosition);
}

// Elevation is written before azimuth, the reverse of the parameter order, with a zero roll in
// front; both stay in degrees, unlike attitude.
Bytes mountOrientation(std::uint8_t seq, double az, double el) {
  Bytes p;
  AppendLE<std::uint32_t>(p, 0);
  AppendF32(p, 0);
  AppendF32(p, static_cast<float>(el));
  AppendF32(p, static_cast<float>(az));
  return buildV2Frame(seq, msgMountOrientation, p, crcMountOrient);
}

// The result is fixed at accepted whatever the command, which is echoed so the sender can match
// the reply.
Bytes commandAck(std::uint8_t seq, std::uint16_t command) {
  Bytes p;
  AppendLE<std::uint16_t>(p, command);
  p.push_back(0);  // accepted
  p.push_back(0);  // progress
  AppendLE<std::int32_t>(p, 0);
  p.push_back(0);
  p.push_back(0);
  return buildV2Frame(seq, msgCommandAck, p, crcCommandAck);
}

}  // namespace quibo::simulator
