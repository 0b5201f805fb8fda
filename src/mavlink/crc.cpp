/*
 * Computes the frame checksum a byte at a time, without a lookup table, and supplies the
 * per-message byte that ends it.
 */
#include "mavlink/crc.h"

#include "mavlink/frame.h"

namespace quibo::mavlink {

namespace {
std::uint16_t Accumulate(std::uint16_t crc, std::uint8_t b) {
  std::uint8_t t = b ^ static_cast<std::uint8_t>(crc & 0xFF);
  t ^= static_cast<std::uint8_t>(t << 4);
  return static_cast<std::uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}
}  // namespace

std::uint16_t crc16(ByteView data, std::uint8_t crcExtra) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) crc = Accumulate(crc, b);
  // The extra byte goes in last, so two ends that disagree on it get different checksums for the
  // same frame.
  return Accumulate(crc, crcExtra);
}

std::optional<std::uint8_t> CRCExtra(std::uint32_t msgID) {
  switch (msgID) {
    case MsgHeartbeat: return 50;
    case MsgAttitude: return 39;
    case MsgGlobalPosInt: return 104;
    case MsgCommandLong: return 152;
    case MsgCommandAck: return 143;
    default: return std::nullopt;
  }
}

}  // namespace quibo::mavlink
