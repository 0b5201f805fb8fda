#pragma once

// The drone's pieces, open to its tests and fuzz target: frame and payload builders, the gimbal,
// the reactions to received frames and their printed lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "simulator/drone.h"

namespace quibo::simulator {

inline constexpr std::uint32_t msgHeartbeat = 0;
inline constexpr std::uint32_t msgGPSRawInt = 24;
inline constexpr std::uint32_t msgAttitude = 30;
inline constexpr std::uint32_t msgGlobalPosInt = 33;
inline constexpr std::uint32_t msgManualControl = 69;
inline constexpr std::uint32_t msgCommandInt = 75;
inline constexpr std::uint32_t msgCommandLong = 76;
inline constexpr std::uint32_t msgCommandAck = 77;
inline constexpr std::uint32_t msgHomePosition = 242;
inline constexpr std::uint32_t msgMountOrientation = 265;

inline constexpr std::uint8_t crcHeartbeat = 50;
inline constexpr std::uint8_t crcGPSRawInt = 24;
inline constexpr std::uint8_t crcAttitude = 39;
inline constexpr std::uint8_t crcGlobalPosInt = 104;
inline constexpr std::uint8_t crcCommandAck = 143;
inline constexpr std::uint8_t crcHomePosition = 104;
inline constexpr std::uint8_t crcMountOrient = 26;

inline constexpr std::uint16_t mavCmdDoSetROILoc = 195;
inline constexpr std::uint8_t mavBaseModeArmed = 128;

inline constexpr std::uint8_t droneSysID = 1;
inline constexpr std::uint8_t droneCompID = 1;

// The outgoing sequence number, shared by telemetry and acknowledgements; wraps 255 -> 0.
class seqCounter {
 public:
  std::uint8_t Next() { return next_++; }

 private:
  std::uint8_t next_ = 0;
};

// A MAVLink 2 frame without signature from the given system and component.
Bytes buildV2FrameFrom(std::uint8_t sys, std::uint8_t comp, std::uint8_t seq, std::uint32_t msgid,
                       ByteView payload, std::uint8_t crcExtra);
// The same from the drone (system 1, component 1).
Bytes buildV2Frame(std::uint8_t seq, std::uint32_t msgid, ByteView payload, std::uint8_t crcExtra);

Bytes heartbeat(std::uint8_t seq, const DroneConfig& cfg);
Bytes globalPositionInt(std::uint8_t seq, const DroneConfig& cfg);
Bytes attitude(std::uint8_t seq, const DroneConfig& cfg);
Bytes gpsRawInt(std::uint8_t seq, const DroneConfig& cfg);
Bytes homePosition(std::uint8_t seq, const DroneConfig& cfg);
Bytes mountOrientation(std::uint8_t seq, double az, double el);
Bytes commandAck(std::uint8_t seq, std::uint16_t command);

// The simulated gimbal. One thread owns it (the endpoint's loop).
struct gimbalState {
  double curAz = 0;
  double curEl = 0;
  double tgtAz = 0;
  double tgtEl = 0;
  double slewRate = 0;

  void setTarget(double az, double el);
  void nudgeTarget(double dAz, double dEl);
  struct aim {
    double az;
    double el;
  };
  aim slew(std::chrono::nanoseconds dt);
};

gimbalState newGimbalState(const DroneConfig& cfg);

double clampEl(double el);
double stepAngle(double cur, double tgt, double step);
double earthBearingDeg(double lat1, double lon1, double lat2, double lon2);
double haversineM(double lat1, double lon1, double lat2, double lon2);
struct bodyAim {
  double az;
  double el;
};
bodyAim roiToBodyAimDeg(const DroneConfig& cfg, double roiLat, double roiLon, double roiAltMSL);

// Moves the gimbal and acknowledges commands for one received datagram; send writes a frame to
// the destination, seq gives each frame its number.
void reactToCommand(ByteView frame, const DroneConfig& cfg, gimbalState& gimbal, seqCounter& seq,
                    const std::function<void(const Bytes&)>& send);

// The line printMAVLinkFrame writes for a datagram, without newline; empty for none.
std::string mavlinkFrameLine(ByteView datagram);
// Writes mavlinkFrameLine to standard output when there is one.
void printMAVLinkFrame(ByteView datagram);

std::string arrowGloss(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t r);
const char* mavCmdName(std::uint16_t cmd);

}  // namespace quibo::simulator
