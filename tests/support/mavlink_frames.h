#pragma once

// MAVLink frames built and checked with the project's own MAVLink code, for the engine tests.

#include <cstdint>

#include "base/bytes.h"

namespace quibo::testsupport {

std::uint16_t LE16(const std::uint8_t* p);

// True when the unsigned frame's checksum matches its message's CRC extra.
bool ChecksumValid(ByteView frame);

// A version 2 frame from system 255, component 0.
Bytes Frame2(std::uint32_t msgid, std::uint8_t seq, const Bytes& payload);

// COMMAND_LONG to system 1, component 1: seven float params 1..7, the command, confirmation 0.
Bytes CommandLong(std::uint16_t command, std::uint8_t seq);

}  // namespace quibo::testsupport
