/*
 * Walks a list of channel, type and data entries and folds the known values into one
 * SensorTelemetry. lppSize tells how far to step, and apply stores the value and raises its flag.
 * The channel byte is not read, so a repeated type overwrites the earlier value. A type added to
 * apply needs its size in lppSize too, because apply reads its data without a bounds check.
 */
#include "sensormesh/telemetry.h"

namespace quibo::sensormesh {
namespace {

std::int16_t i16(const std::uint8_t* p) { return static_cast<std::int16_t>(GetU16(p)); }

std::int32_t i24(const std::uint8_t* p) {
  std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  // Extends the sign from bit 23: FF FF FE reads as 0xFFFFFE, becomes 0xFFFFFFFE and returns -2.
  if (v & 0x800000) v |= 0xFF000000u;
  return static_cast<std::int32_t>(v);
}

// Applies one entry's data (its size already checked); false for a sized type we skip.
bool apply(SensorTelemetry& t, std::uint8_t type, const std::uint8_t* d) {
  switch (type) {
    // Tenths of a degree: bytes 00 EB are 235, which gives 23.5.
    case 103: t.Temp = i16(d) / 10.0; t.HasEnv = true; return true;
    case 104: t.Hum = d[0] * 0.5; t.HasEnv = true; return true;
    case 115: t.Press = GetU16(d) / 10.0; t.HasEnv = true; return true;
    case 116: t.Volt = GetU16(d) / 100.0; t.HasVolt = true; return true;
    case lppAltitude: t.Alt = i16(d); t.HasAlt = true; return true;
    case lppUnixTime: t.CaptureUnix = GetU32(d); t.HasTime = true; return true;
    case 136:
      // Bytes 07 A1 20 are 500000, which gives 50.0 degrees. Six of the nine data bytes are used
      // here.
      t.Lat = i24(d) / 10000.0;
      t.Lon = i24(d + 3) / 10000.0;
      t.HasGPS = true;
      return true;
    case lppGPSHP:
      // The cast to signed comes before the division, or southern and western coordinates would
      // turn into large positive numbers.
      t.Lat = static_cast<std::int32_t>(GetU32(d)) / 10000000.0;
      t.Lon = static_cast<std::int32_t>(GetU32(d + 4)) / 10000000.0;
      t.HasGPS = true;
      return true;
    case lppFixStatus:
      t.FixValid = (d[0] & 1) != 0;
      // A byte of 0x04 gives source 2 (GPS) with no valid fix; the two are independent.
      t.TimeSrc = static_cast<std::uint8_t>((d[0] >> 1) & 3);
      t.HasStatus = true;
      return true;
    case lppWaveHeight: t.SigWaveHeightMm = GetU16(d); t.HasWaveHeight = true; return true;
    case lppNodeRole: t.Role = d[0]; t.HasRole = true; return true;
    case lppSatCount: t.Sats = d[0]; t.HasSats = true; return true;
    case lppRgbArray:
      t.RgbPresent = d[0];
      for (int s = 0; s < 4; ++s) {
        // The triples follow the presence byte: the last starts at 19 and ends at 25, the entry's
        // full size.
        t.Rgb[s] = {GetU16(d + 1 + 6 * s), GetU16(d + 3 + 6 * s), GetU16(d + 5 + 6 * s)};
      }
      t.HasRgb = true;
      return true;
    case lppPeakPeriod: t.PeakPeriodDs = GetU16(d); t.HasPeak = true; return true;
    case lppSpeed: t.SpeedCms = GetU16(d); t.HasSpeed = true; return true;
    case lppHeading: t.HeadingDdeg = GetU16(d); t.HasHeading = true; return true;
    default: return false;
  }
}

}  // namespace

// Some sizes belong to types that apply does not store; they are listed so the walk can step over
// them to the entries behind.
int lppSize(std::uint8_t type) {
  switch (type) {
    case 103: case 115: case 116: case lppAltitude: case lppWaveHeight: case lppPeakPeriod:
    case lppSpeed: case lppHeading:
    case 2: case 3: case 101: case 117: case 125: case 128: case 132:
      return 2;
    case 104: case lppFixStatus: case lppNodeRole: case lppSatCount:
      return 1;
    case lppUnixTime: case 100: case 118: case 130: case 131:
      return 4;
    case 136: return 9;
    case lppGPSHP: case 240: return 8;
    case lppRgbArray: return 25;
    case 113: case 134: return 6;
    case 135: return 3;
    default: return 0;
  }
}

std::optional<SensorTelemetry> DecodeSensorTelemetry(ByteView b) {
  if (b.size() < 3) return std::nullopt;
  SensorTelemetry t;
  bool any = false;
  std::size_t i = 0;
  // i moves on by lengths already checked against the list, so it cannot pass b.size() and the
  // unsigned subtraction cannot wrap.
  while (b.size() - i >= 2) {
    const std::uint8_t type = b[i + 1];
    const auto size = static_cast<std::size_t>(lppSize(type));
    // Without a known size the next entry cannot be located. The walk stops, also at a cut-off
    // entry, and keeps what it has.
    if (size == 0 || b.size() - (i + 2) < size) break;
    if (apply(t, type, b.data() + i + 2)) any = true;
    i += 2 + size;
  }
  // A list of skipped types alone counts as nothing decoded.
  if (!any) return std::nullopt;
  return t;
}

}  // namespace quibo::sensormesh
