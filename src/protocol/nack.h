#pragma once

// "NCK!": the server's request, inside an RTP tunnel's tunnel data, to send RTP packets again.
//   0 "NCK!" | 4 sub-type | 5 SSRC (32-bit) | 9 count n (1..32) | 10 n sequence numbers (16-bit)

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::protocol {

inline constexpr std::array<std::uint8_t, 4> NACKMagic{'N', 'C', 'K', '!'};
inline constexpr std::size_t NACKMagicLen = NACKMagic.size();
inline constexpr std::uint8_t NACKTypeRequest = 1;
inline constexpr std::size_t MaxNACKSeqs = 32;

inline constexpr ErrorSentinel ErrNotNACK{"protocol: not a NACK packet"};
inline constexpr ErrorSentinel ErrNACKTruncatedHeader{"protocol: NACK truncated header"};
inline constexpr ErrorSentinel ErrNACKUnknownSubType{"protocol: unknown NACK sub-type"};
inline constexpr ErrorSentinel ErrNACKZeroSeqs{"protocol: NACK with zero seqs"};
inline constexpr ErrorSentinel ErrNACKTooManySeqs{"protocol: NACK seq count too large"};
inline constexpr ErrorSentinel ErrNACKTruncatedBody{"protocol: NACK truncated body"};

struct NACKPayload {
  std::uint32_t SSRC = 0;
  std::vector<std::uint16_t> Seqs;  // in wire order, duplicates kept
};

// At least 4 bytes beginning with "NCK!".
bool IsNACK(ByteView data);

// Bytes after the last sequence number are ignored.
Result<NACKPayload> DecodeNACK(ByteView data);

}  // namespace quibo::protocol
