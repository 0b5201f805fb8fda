#pragma once

// Binary payloads of the control messages: the records they decode to, the decoders for what
// the server sends and the encoders for what the engines send. Big-endian throughout.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "protocol/envelope.h"

namespace quibo::protocol {

inline constexpr std::size_t RegisterAuthLen = 32;
inline constexpr std::size_t TunnelErrorTextLen = 32;
inline constexpr std::size_t RecordingStatusTextMax = 255;

// TypeOpenTunnel: tunnel id, kind, server port, local port, length-prefixed target address.
struct OpenTunnelPayload {
  std::uint16_t TunnelID = 0;
  std::uint8_t Type = 0;  // tunnel kind, TunnelUDPConnect .. TunnelUDPForward
  std::uint16_t ServerPort = 0;
  std::uint16_t LocalPort = 0;
  std::string TargetAddr;
};

struct CloseTunnelPayload {
  std::uint16_t TunnelID = 0;
};

struct TunnelTimeoutPayload {
  std::uint16_t TunnelID = 0;
};

struct PeerStatusPayload {
  std::uint8_t Status = 0;  // PeerStatusUp or PeerStatusDown
};

struct PeerTimeoutPayload {
  std::uint16_t TimeoutSec = 0;
};

struct RegisterNACKPayload {
  std::string Reason;
};

struct RequestTunnelNACKPayload {
  std::uint16_t RequestID = 0;
  std::uint8_t Reason = 0;  // NACKReason*
};

struct RecordingPayload {
  std::uint8_t Action = 0;  // RecordingStop or RecordingStart
};

// TypePing and TypePong.
struct PingPongPayload {
  std::uint16_t Seq = 0;
  std::uint64_t Timestamp = 0;
};

// TypeDetectionArm.
struct DetectionArmParams {
  std::uint32_t CadenceMs = 0;
  std::uint16_t MaxLongEdge = 0;
  std::uint8_t JPEGQuality = 0;
};

// TypeDetectionStatus.
struct DetectionStatus {
  std::uint8_t Reason = 0;  // DetectionReason*
  std::uint32_t FramesSent = 0;
  std::int64_t LastSentUnix = 0;
};

// Encoders. None fails.

// 34 bytes: role, version, 32-byte auth (a shorter auth is zero-padded, a longer one cut).
Bytes SerializeRegister(std::uint8_t role, std::uint8_t version, ByteView auth);
// 4 bytes: tunnel id, local port.
Bytes SerializeTunnelReady(std::uint16_t tunnelID, std::uint16_t port);
// 34 bytes: tunnel id, then the first 32 bytes of message, zero-padded.
Bytes SerializeTunnelError(std::uint16_t tunnelID, std::string_view message);
// 10 bytes: sequence number, timestamp.
Bytes SerializePingPong(std::uint16_t seq, std::uint64_t timestamp);
// 4 bytes: request id, local port.
Bytes SerializeRequestTunnel(std::uint16_t requestID, std::uint16_t localPort);
// 13 bytes: reason, frames sent, last-sent Unix seconds.
Bytes SerializeDetectionStatus(const DetectionStatus& status);
// 11 + a + b bytes: status, name length a, name, reason length b, reason, free disk space
// (gigabytes, IEEE-754 double). A name or reason over 255 bytes is cut back to the last whole
// UTF-8 character that ends at or before byte 255.
Bytes SerializeRecordingStatusFull(std::uint8_t status, std::string_view fileName,
                                   std::string_view reason, double freeDiskGB);

// Decoders. Each fails with ErrTruncatedPacket when the payload is shorter than its minimum;
// bytes beyond the fields read are ignored.

Result<OpenTunnelPayload> ParseOpenTunnel(ByteView payload);            // min 8 + address length
Result<CloseTunnelPayload> ParseCloseTunnel(ByteView payload);          // min 2
Result<TunnelTimeoutPayload> ParseTunnelTimeout(ByteView payload);      // min 2
Result<PeerStatusPayload> ParsePeerStatus(ByteView payload);            // min 1
Result<PeerTimeoutPayload> ParsePeerTimeout(ByteView payload);          // min 2
Result<PingPongPayload> ParsePingPong(ByteView payload);                // min 10
Result<RecordingPayload> ParseRecording(ByteView payload);              // min 1
Result<RequestTunnelNACKPayload> ParseRequestTunnelNACK(ByteView payload);  // min 3

// The whole payload is the reason text; never fails.
RegisterNACKPayload ParseRegisterNACK(ByteView payload);
// A payload under 7 bytes gives all fields 0; never fails.
DetectionArmParams ParseDetectionArmPayload(ByteView payload);

}  // namespace quibo::protocol
