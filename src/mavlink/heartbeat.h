#pragma once

// The ground-station heartbeat that the relay sends the drone once a second.

#include <cstdint>

#include "base/bytes.h"

namespace quibo::mavlink {

inline constexpr std::uint32_t HeartbeatMsgID = 0;
inline constexpr std::uint8_t HeartbeatPayload = 9;  // payload length
inline constexpr std::uint8_t HeartbeatCRCExtra = 50;
inline constexpr std::uint8_t TypeGCS = 6;
inline constexpr std::uint8_t AutopilotInvalid = 8;
inline constexpr std::uint8_t ModeManual = 0x40;
inline constexpr std::uint8_t StateActive = 4;
inline constexpr std::uint8_t MavlinkVersion = 3;

// A 21-byte MAVLink 2 HEARTBEAT from system 255, component 0, with the given sequence number.
Bytes GCSHeartbeat(std::uint8_t seq);

}  // namespace quibo::mavlink
