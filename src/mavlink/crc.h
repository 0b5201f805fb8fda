#pragma once

// The MAVLink X.25 checksum.

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace quibo::mavlink {

// CRC-16/MCRF4XX (reflected 0x1021, initial 0xFFFF, no final XOR) over data, then over the
// message's CRC-extra byte. For a frame, data is everything between the start byte and the
// checksum.
std::uint16_t crc16(ByteView data, std::uint8_t crcExtra);

// The CRC extra of the messages the traffic logger names (0, 30, 33, 76, 77); none for others.
std::optional<std::uint8_t> CRCExtra(std::uint32_t msgID);

}  // namespace quibo::mavlink
