#pragma once

// SD-card captures of sensor beacons: a flat file of 56-byte little-endian records.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"

class QIODevice;

namespace quibo::sensormesh {

inline constexpr std::size_t SDRecordSize = 56;
inline constexpr std::uint8_t SDRecordVersion = 2;

struct SDRgb {
  std::uint16_t R = 0, G = 0, B = 0;
};

struct SDRecord {
  std::uint8_t Version = 0;
  std::uint32_t Epoch = 0;
  std::uint8_t Status = 0;
  std::int32_t Lat1e7 = 0;
  std::int32_t Lon1e7 = 0;
  std::int16_t Ax = 0, Ay = 0, Az = 0;
  std::int16_t Gx = 0, Gy = 0, Gz = 0;
  std::int16_t TempC10 = 0;
  std::uint16_t PressHpa10 = 0;
  std::uint8_t HumPct2 = 0;
  std::uint8_t RgbMask = 0;
  std::array<SDRgb, 4> Rgb{};

  Time CaptureTime() const { return Time::FromUnix(Epoch); }
  bool FixValid() const { return (Status & 1) != 0; }
  std::string TimeSource() const;
  double Lat() const { return Lat1e7 / 10000000.0; }
  double Lon() const { return Lon1e7 / 10000000.0; }
  bool RgbPresent(int s) const { return s >= 0 && s <= 3 && (RgbMask & (1 << s)) != 0; }
};

// One record from exactly SDRecordSize bytes.
SDRecord decodeSDRecord(const std::uint8_t* b);

struct SDDecoded {
  std::vector<SDRecord> Records;
  bool Truncated = false;  // the input ended inside a record
  std::optional<Error> Err;  // a read error other than the end of input
};

// Reads records until the end of input or until limit records (limit <= 0: no limit).
SDDecoded DecodeSD(QIODevice& in, int limit);

struct SDPreview {
  std::string File;
  int Records = 0;
  int ExpectedRecords = 0;
  bool Truncated = false;
  Time SpanStart, SpanEnd;
  std::chrono::seconds Span{0};
  double SampleRateHz = 0;
  std::int64_t SizeBytes = 0;
  std::string Channels = "IMU (accel/gyro) \u00b7 GPS \u00b7 env (temp/press/hum)";
  std::string Tier = "SD tier \u00b7 full-fidelity";

  std::string ChannelsWithRate() const;
};

SDPreview SummarizeSD(const std::vector<SDRecord>& records, std::string file, std::int64_t sizeBytes,
                      bool truncated);

}  // namespace quibo::sensormesh
