#pragma once

// RTCP Generic NACK (RFC 4585 transport-layer feedback, FMT 1): one FCI entry per group of lost
// sequence numbers, a PID and a bitmask of the 16 numbers after it.

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::rtpnack {

inline constexpr std::uint8_t PacketTypeRTPFB = 205;
inline constexpr std::uint8_t FormatGenericNACK = 1;
inline constexpr std::size_t HeaderSize = 12;  // RTCP header and the two SSRCs
inline constexpr std::size_t FCISize = 4;      // PID + BLP
inline constexpr std::size_t MaxFCISeqs = 17;  // a PID and the 16 numbers after it

inline constexpr ErrorSentinel ErrInvalid{"rtpnack: invalid packet"};

// Splits seqs into groups that one FCI entry each can carry; the first member of a group is its
// PID. A number equal to the current PID is skipped; one more than 16 after it (modulo 65536)
// opens a new group.
std::vector<std::vector<std::uint16_t>> Coalesce(std::span<const std::uint16_t> seqs);

// The Generic NACK for seqs, which must be non-empty and strictly increasing (numerically, with
// no wrap-around): 12 + 4n bytes for n entries. Anything else is ErrInvalid.
Result<Bytes> Encode(std::uint32_t senderSSRC, std::uint32_t mediaSSRC,
                     std::span<const std::uint16_t> seqs);

}  // namespace quibo::rtpnack
