#pragma once

// MAVLink 1 and 2 frame parsing.

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::mavlink {

inline constexpr ErrorSentinel ErrTooShort{"packet too short"};
inline constexpr ErrorSentinel ErrInvalidMagic{"invalid magic byte"};

inline constexpr std::uint8_t MAV1StartByte = 0xFE;
inline constexpr std::uint8_t MAV2StartByte = 0xFD;

// Message ids the traffic logger knows.
inline constexpr std::uint32_t MsgHeartbeat = 0;
inline constexpr std::uint32_t MsgAttitude = 30;
inline constexpr std::uint32_t MsgGlobalPosInt = 33;
inline constexpr std::uint32_t MsgCommandLong = 76;
inline constexpr std::uint32_t MsgCommandAck = 77;
inline constexpr std::uint32_t MsgDoDigicamCtrl = 203;

// One parsed frame. Payload points into the parsed datagram.
struct Message {
  std::uint8_t Version = 0;  // 1 or 2
  std::uint8_t Len = 0;      // payload length from the header
  std::uint8_t Seq = 0;
  std::uint8_t SysID = 0;
  std::uint8_t CompID = 0;
  std::uint32_t MsgID = 0;  // 8 bits used in version 1, 24 in version 2
  ByteView Payload;
};

// Parses the first frame of a datagram. The checksum is not verified, a version 2 signature is
// not read, and bytes after the frame are ignored.
Result<Message> Parse(ByteView datagram);

}  // namespace quibo::mavlink
