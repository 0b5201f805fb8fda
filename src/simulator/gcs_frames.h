#pragma once

// Complete MAVLink 2 frames as a ground-control station sends them (system 255). The caller
// chooses the sequence number; nothing here keeps state.

#include <cstdint>

#include "base/bytes.h"

namespace quibo::simulator {

inline constexpr std::uint8_t gcsSysID = 255;
inline constexpr std::uint8_t gcsCompID = 190;
inline constexpr std::uint32_t commandLongMsgID = 76;
inline constexpr std::uint8_t commandLongCRCExtra = 152;
inline constexpr std::uint32_t manualControlMsgID = 69;
inline constexpr std::uint8_t manualControlCRCExtra = 243;

// A 45-byte COMMAND_LONG from component 190.
Bytes BuildCommandLong(std::uint16_t command, float p1, float p2, float p3, float p4, float p5,
                       float p6, float p7, std::uint8_t targetSys, std::uint8_t targetComp,
                       std::uint8_t confirmation, std::uint8_t seq);
// The same from the given source component.
Bytes BuildCommandLongFromComp(std::uint8_t srcComp, std::uint16_t command, float p1, float p2,
                               float p3, float p4, float p5, float p6, float p7,
                               std::uint8_t targetSys, std::uint8_t targetComp,
                               std::uint8_t confirmation, std::uint8_t seq);
// A 23-byte MANUAL_CONTROL (the 11-byte base payload, no extension fields).
Bytes BuildManualControl(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t r,
                         std::uint16_t buttons, std::uint8_t target, std::uint8_t seq);

}  // namespace quibo::simulator
