#pragma once

// SD-card captures as a sensor beacon writes them: a flat file of 56-byte little-endian records
// (version 2). Written from the record layout with their own code, not with src/sensormesh.
//
//   0 version  1 epoch u32  5 status  6 lat i32 (1e-7 deg)  10 lon i32  14 accel 3 x i16
//   20 gyro 3 x i16  26 temp i16 (0.1 C)  28 pressure u16 (0.1 hPa)  30 humidity u8 (0.5 %)
//   31 RGB mask  32 four RGB triples of u16

#include <QByteArray>
#include <cstdint>

namespace quibo::testsupport {

inline constexpr int kSDRecordBytes = 56;

struct SDCaptureSpec {
  int records = 1000;
  std::uint32_t firstEpoch = 1767225600;  // 2026-01-01T00:00:00Z
  // Seconds between consecutive records' capture times; 0 gives every record the same time.
  std::uint32_t stepSeconds = 1;
  int strayBytes = 0;  // a tail shorter than a record, as a power cut leaves it
};

// One record; the index varies the sensor values, so no two records of a capture are alike.
QByteArray SDCaptureRecord(std::uint32_t epoch, int index);
QByteArray SDCaptureBytes(const SDCaptureSpec& spec);

}  // namespace quibo::testsupport
