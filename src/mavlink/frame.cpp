/*
 * Picks the MAVLink version by the first byte, then reads the fields at that version's offsets and
 * takes a view of the payload.
 */
#include "mavlink/frame.h"

namespace quibo::mavlink {

namespace {
// The smallest version 1 frame: 6 header bytes, no payload, 2 checksum bytes.
constexpr std::size_t kMinDatagram = 8;
constexpr std::size_t kV1Header = 6;
constexpr std::size_t kV2Header = 10;
constexpr std::size_t kChecksum = 2;
}  // namespace

Result<Message> Parse(ByteView d) {
  if (d.size() < kMinDatagram) return ErrTooShort;
  Message m;
  if (d[0] == MAV1StartByte) {
    m.Version = 1;
    m.Len = d[1];
    // A length of 9 needs 6 + 9 + 2 = 17 bytes.
    if (d.size() < kV1Header + m.Len + kChecksum) return ErrTooShort;
    m.Seq = d[2];
    m.SysID = d[3];
    m.CompID = d[4];
    m.MsgID = d[5];
    m.Payload = d.subspan(kV1Header, m.Len);
    return m;
  }
  if (d[0] == MAV2StartByte) {
    if (d.size() < kV2Header + kChecksum) return ErrTooShort;
    m.Version = 2;
    m.Len = d[1];
    if (d.size() < kV2Header + m.Len + kChecksum) return ErrTooShort;
    m.Seq = d[4];
    m.SysID = d[5];
    m.CompID = d[6];
    // The id is little-endian: bytes 4C 00 00 give 76.
    m.MsgID = std::uint32_t{d[7]} | (std::uint32_t{d[8]} << 8) | (std::uint32_t{d[9]} << 16);
    m.Payload = d.subspan(kV2Header, m.Len);
    return m;
  }
  return ErrInvalidMagic;
}

}  // namespace quibo::mavlink
