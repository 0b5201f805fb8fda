#pragma once

// Proofs that an engine knows the session's API key, all HMAC-SHA-256 keyed with the key's
// bytes exactly as the engine holds them (opaque, may be empty).
//
//   registration  TypeRegister auth         MAC over session id (4 bytes)
//   tunnel        envelopes of types 49/50  MAC over "QB" 2 role session-id tunnel-id
//   operator      TypeOperatorIdentity      MAC over "QB" 2 session-id user-id
//
// The tunnel MAC does not cover the message type, so types 49 and 50 for the same key, role,
// session and tunnel carry the same MAC; no proof carries a time or nonce.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::protocol {

inline constexpr std::size_t MACLen = 32;
inline constexpr std::size_t MaxOperatorUserIDLen = 0xFFFF;

inline constexpr ErrorSentinel ErrUserIDTooLong{"protocol: operator user id too long"};

// The 32-byte auth field of SerializeRegister.
Bytes ComputeRegisterAuth(ByteView key, std::uint32_t sessionID);

// 42 bytes: envelope header (type 49, tunnel id as given), role, tunnel MAC.
Bytes BuildTunnelRegisterEnvelope(ByteView key, std::uint8_t role, std::uint32_t sessionID,
                                  std::uint8_t tunnelID);
// The same with type 50: the first bytes written on a TCP tunnel's own connection.
Bytes BuildTCPTunnelConnectEnvelope(ByteView key, std::uint8_t role, std::uint32_t sessionID,
                                    std::uint8_t tunnelID);

// 43 + u bytes: header (type 51, tunnel 0), user id length (16-bit), user id, operator MAC.
// A user id over 65,535 bytes cannot be framed and gives ErrUserIDTooLong.
Result<Bytes> BuildOperatorIdentityEnvelope(ByteView key, std::uint32_t sessionID,
                                            std::string_view userID);

}  // namespace quibo::protocol
