#pragma once

// Sensor telemetry: a list of Cayenne-LPP-style entries (channel byte, type byte, big-endian
// data) as sensor beacons send it, extended with types of our own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace quibo::sensormesh {

inline constexpr std::uint8_t lppAltitude = 121;
inline constexpr std::uint8_t lppUnixTime = 133;
inline constexpr std::uint8_t lppGPSHP = 137;
inline constexpr std::uint8_t lppFixStatus = 138;
inline constexpr std::uint8_t lppWaveHeight = 139;
inline constexpr std::uint8_t lppNodeRole = 140;
inline constexpr std::uint8_t lppSatCount = 141;
inline constexpr std::uint8_t lppRgbArray = 142;
inline constexpr std::uint8_t lppPeakPeriod = 144;
inline constexpr std::uint8_t lppSpeed = 145;
inline constexpr std::uint8_t lppHeading = 146;

// Where a node's clock was set from (the fix-status entry's bits 1-2).
inline constexpr std::uint8_t timeSrcUninit = 0;
inline constexpr std::uint8_t timeSrcRTCFreewheel = 1;
inline constexpr std::uint8_t timeSrcGPS = 2;

struct RgbCounts {
  std::uint16_t R = 0, G = 0, B = 0;
  friend bool operator==(const RgbCounts&, const RgbCounts&) = default;
};

// One decoded entry list. A value means something only when its flag is set.
struct SensorTelemetry {
  std::string NodeHint = "sensor";
  double Temp = 0;   // °C
  double Press = 0;  // hPa
  double Hum = 0;    // %
  double Volt = 0;   // V
  double Lat = 0;
  double Lon = 0;
  bool HasGPS = false;
  bool HasVolt = false;
  bool HasEnv = false;
  std::uint32_t CaptureUnix = 0;
  bool HasTime = false;
  bool FixValid = false;
  std::uint8_t TimeSrc = 0;
  bool HasStatus = false;
  std::uint16_t SigWaveHeightMm = 0;
  bool HasWaveHeight = false;
  std::uint16_t PeakPeriodDs = 0;
  bool HasPeak = false;
  std::uint16_t SpeedCms = 0;
  bool HasSpeed = false;
  std::uint16_t HeadingDdeg = 0;
  bool HasHeading = false;
  double Alt = 0;
  bool HasAlt = false;
  std::uint8_t Role = 0;
  bool HasRole = false;
  std::uint8_t Sats = 0;
  bool HasSats = false;
  std::array<RgbCounts, 4> Rgb{};
  std::uint8_t RgbPresent = 0;
  bool HasRgb = false;

  // The capture time can be trusted: the node's clock was set from GPS (the fix bit is not
  // consulted).
  bool ClockTrusted() const { return HasTime && HasStatus && TimeSrc == timeSrcGPS; }
};

// Data size of an entry type; 0 for a type the decoder does not know (it ends the list).
int lppSize(std::uint8_t type);

// The record of an entry list, or none when no entry could be decoded.
std::optional<SensorTelemetry> DecodeSensorTelemetry(ByteView list);
inline std::optional<SensorTelemetry> decodeSensorTelemetry(ByteView list) {
  return DecodeSensorTelemetry(list);
}

}  // namespace quibo::sensormesh
