#pragma once

// The simulated drone: a MAVLink endpoint that sends a heartbeat and pose telemetry to one fixed
// destination, moves a simulated two-axis camera gimbal on MANUAL_CONTROL and ROI commands,
// acknowledges every command, and prints each received datagram as one standard-output line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/scope.h"

namespace quibo::simulator {

// The simulated drone's fixed state. Nothing changes it while the endpoint runs.
struct DroneConfig {
  double Lat = 40.0;          // degrees
  double Lon = -74.0;         // degrees
  double AltMSLM = 150.0;     // metres above mean sea level
  double RelAltM = 120.0;     // metres above home
  double HeadingDeg = 0.0;
  double PitchDeg = 0.0;
  double RollDeg = 0.0;
  double HomeAltMSLM = 30.0;
  std::uint8_t GPSFixType = 3;  // 3D fix
  double GPSEPHm = 0.8;         // horizontal position error, metres
  bool Armed = true;
  std::uint32_t CustomMode = 0;
  std::uint8_t SystemStat = 4;  // active
  double InitGimbalAzDeg = 0.0;   // relative to the vehicle's nose
  double InitGimbalElDeg = -30.0; // negative is down
  double SlewRateDegPerS = 60.0;  // on each axis
  int PoseHz = 10;                // 0 or less means 10
  bool EmitAttitude = true;

  // Period of the heartbeat; only tests change it.
  std::chrono::milliseconds HeartbeatPeriod{1000};
  // Where the gimbal's slew reads the time.
  const Clock* TimeSource = &SystemClock();
  // Called once with the bound address ("127.0.0.1:40123"), so a caller that asked for port 0
  // learns the port. Runs on the endpoint's thread.
  std::function<void(const std::string& addr)> OnListening;
};

DroneConfig DefaultDroneConfig();

// Runs the endpoint with DefaultDroneConfig() until scope is cancelled.
Result<void> RunDroneMAVLink(const ScopePtr& scope, const std::string& listenAddr,
                             const std::string& heartbeatDst);

// Binds listenAddr (UDP, "host:port"), sends to heartbeatDst and serves on the calling thread's
// event loop until scope is cancelled; then returns no error. Fails only when an address does not
// resolve or the bind fails. Receive errors (a refusal or reset after a send to a closed port)
// are counted and logged, never fatal.
Result<void> RunDroneMAVLinkConfig(const ScopePtr& scope, const std::string& listenAddr,
                                   const std::string& heartbeatDst, DroneConfig cfg);

// The MAVLink X.25 checksum over data with crcExtra accumulated last.
std::uint16_t MAVLinkCRC(ByteView data, std::uint8_t crcExtra);

}  // namespace quibo::simulator
