#pragma once

// The relay envelope: every datagram exchanged with the relay server is a 9-byte header
// (magic "QB", version, message type, session id, tunnel id) followed by the payload.
// All integers are big-endian.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::protocol {

// Envelope header.
inline constexpr std::uint16_t MagicBytesV2 = 0x5142;  // "QB"
inline constexpr std::uint8_t ProtocolVersionV2 = 2;
inline constexpr std::size_t HeaderSizeV2 = 9;
inline constexpr std::uint8_t TunnelIDControl = 0;

// The version byte inside the TypeRegister payload (not the envelope version).
inline constexpr std::uint8_t ProtocolVersion = 1;

// Role bytes; Field/Operator are the same values under second names.
inline constexpr std::uint8_t RoleProxy = 1;
inline constexpr std::uint8_t RoleClient = 2;
inline constexpr std::uint8_t RoleField = RoleProxy;
inline constexpr std::uint8_t RoleOperator = RoleClient;

// Tunnel kinds.
inline constexpr std::uint8_t TunnelUDPConnect = 1;  // relay sends to a UDP target
inline constexpr std::uint8_t TunnelUDPListen = 2;   // client listens on a local UDP port
inline constexpr std::uint8_t TunnelTCPConnect = 3;  // relay dials a TCP target
inline constexpr std::uint8_t TunnelTCPListen = 4;   // client listens on a local TCP port
inline constexpr std::uint8_t TunnelUDPForward = 5;  // RTP forwarded over UDP

// Message types.
inline constexpr std::uint8_t TypeRegister = 1;
inline constexpr std::uint8_t TypeTunnelReady = 2;
inline constexpr std::uint8_t TypeTunnelError = 3;
inline constexpr std::uint8_t TypeKeepalive = 4;
inline constexpr std::uint8_t TypeProxyStatus = 5;
inline constexpr std::uint8_t TypePong = 6;
inline constexpr std::uint8_t TypeDisconnect = 7;
inline constexpr std::uint8_t TypeACK = 16;
inline constexpr std::uint8_t TypeOpenTunnel = 17;
inline constexpr std::uint8_t TypeCloseTunnel = 18;
inline constexpr std::uint8_t TypePeerStatus = 19;
inline constexpr std::uint8_t TypeWaitPeer = 20;
inline constexpr std::uint8_t TypeKeepaliveACK = 21;
inline constexpr std::uint8_t TypePing = 22;
inline constexpr std::uint8_t TypePeerTimeout = 23;
inline constexpr std::uint8_t TypeTunnelTimeout = 24;
inline constexpr std::uint8_t TypeRegisterNACK = 25;
inline constexpr std::uint8_t TypeRequestTunnel = 32;
inline constexpr std::uint8_t TypeRequestTunnelNACK = 33;
inline constexpr std::uint8_t TypeRecording = 34;
inline constexpr std::uint8_t TypeRecordingStatus = 35;
inline constexpr std::uint8_t TypeRTSPReconnect = 36;
inline constexpr std::uint8_t TypeTunnelData = 48;
inline constexpr std::uint8_t TypeTunnelRegister = 49;
inline constexpr std::uint8_t TypeTCPTunnelConnect = 50;
inline constexpr std::uint8_t TypeOperatorIdentity = 51;
inline constexpr std::uint8_t TypeDetectionFrame = 52;
inline constexpr std::uint8_t TypeDetectionArm = 53;
inline constexpr std::uint8_t TypeDetectionDisarm = 54;
inline constexpr std::uint8_t TypeDetectionStatus = 55;
inline constexpr std::uint8_t TypeSensorObservation = 56;
inline constexpr std::uint8_t TypeLocationReport = 57;

// TypePeerStatus values.
inline constexpr std::uint8_t PeerStatusDown = 0;
inline constexpr std::uint8_t PeerStatusUp = 1;

// TypeRequestTunnelNACK reasons.
inline constexpr std::uint8_t NACKReasonNoClient = 1;
inline constexpr std::uint8_t NACKReasonPortExhausted = 2;
inline constexpr std::uint8_t NACKReasonDuplicate = 3;

// TypeRecording actions.
inline constexpr std::uint8_t RecordingStop = 0;
inline constexpr std::uint8_t RecordingStart = 1;

// TypeRecordingStatus states.
inline constexpr std::uint8_t RecordingStatusStopped = 0;
inline constexpr std::uint8_t RecordingStatusActive = 1;
inline constexpr std::uint8_t RecordingStatusError = 2;

// TypeDetectionStatus reasons.
inline constexpr std::uint8_t DetectionReasonHealthy = 0;
inline constexpr std::uint8_t DetectionReasonNoSource = 1;
inline constexpr std::uint8_t DetectionReasonForwarderDead = 2;
inline constexpr std::uint8_t DetectionReasonGrabUnavailable = 3;

// TypeDisconnect reason; the only one sent.
inline constexpr std::uint8_t DisconnectReasonUserQuit = 0;

// The tunnel-registration envelope (types 49 and 50): header, role byte, 32-byte MAC.
inline constexpr std::size_t TCPConnectPrefixLen = 42;
inline constexpr std::size_t TunnelRegisterPayloadLen = 33;

inline constexpr ErrorSentinel ErrTruncatedPacket{"truncated packet"};
inline constexpr ErrorSentinel ErrInvalidMagic{"invalid magic bytes"};
inline constexpr ErrorSentinel ErrInvalidPayload{"invalid payload"};
inline constexpr ErrorSentinel ErrBufferTooSmall{"protocol: output buffer too small"};

// A decoded or to-be-encoded envelope. A decoded Payload points into the received buffer;
// copy it before the buffer is reused.
struct Envelope {
  std::uint8_t Type = 0;
  std::uint32_t SessionID = 0;
  std::uint8_t TunnelID = 0;  // the low byte of the tunnel's 16-bit id; 0 for control
  ByteView Payload;
};

// A control message (tunnel id 0) as the engines pass it around; owns its payload.
struct Packet {
  std::uint8_t Type = 0;
  std::uint32_t SessionID = 0;
  Bytes Payload;
};

// Checks, in order: length >= 9 (ErrTruncatedPacket), magic (ErrInvalidMagic), version
// (ErrInvalidPayload). The payload is the rest of the datagram, possibly empty.
Result<Envelope> DecodeEnvelope(ByteView datagram);

// The 9-byte header followed by the payload.
Bytes EncodeEnvelope(const Envelope& env);

// Writes the encoded envelope into out and returns the number of bytes written, or
// ErrBufferTooSmall. env.Payload may lie inside out (it is moved before the header is written).
Result<std::size_t> EncodeEnvelope(const Envelope& env, std::span<std::uint8_t> out);

// A received control envelope as a Packet: type, session id as received, payload copied.
Packet ToPacket(const Envelope& env);

}  // namespace quibo::protocol
