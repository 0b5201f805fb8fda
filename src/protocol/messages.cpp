/*
 * Builds and reads the payloads that travel inside envelopes, with integers in big-endian order.
 * Serializers write fields in wire order and cut or pad text to its limits. Parsers check the
 * length before reading at fixed offsets, ignore extra trailing bytes in fixed layouts, and return
 * values that do not point into the input. Most report a short payload as ErrTruncatedPacket; the
 * registration refusal and the detection arm parser have no error result.
 */
#include "protocol/messages.h"

#include <algorithm>
#include <bit>

#include "base/utf8.h"

namespace quibo::protocol {

namespace {

void AppendText(Bytes& b, std::string_view s) { AppendBytes(b, AsBytes(s)); }

}  // namespace

Bytes SerializeRegister(std::uint8_t role, std::uint8_t version, ByteView auth) {
  Bytes b;
  b.reserve(2 + RegisterAuthLen);
  AppendU8(b, role);
  AppendU8(b, version);
  // A longer proof is cut and a shorter or empty one is padded with zeros by the resize below, so
  // the payload length is always the same.
  AppendBytes(b, auth.first(std::min(auth.size(), RegisterAuthLen)));
  b.resize(2 + RegisterAuthLen, 0);
  return b;
}

Bytes SerializeTunnelReady(std::uint16_t tunnelID, std::uint16_t port) {
  Bytes b;
  b.reserve(4);
  AppendU16(b, tunnelID);
  AppendU16(b, port);
  return b;
}

Bytes SerializeTunnelError(std::uint16_t tunnelID, std::string_view message) {
  Bytes b;
  b.reserve(2 + TunnelErrorTextLen);
  AppendU16(b, tunnelID);
  AppendText(b, message.substr(0, TunnelErrorTextLen));
  // Zero-fills the rest of the text field; a message that fills it entirely has no terminating
  // zero.
  b.resize(2 + TunnelErrorTextLen, 0);
  return b;
}

Bytes SerializePingPong(std::uint16_t seq, std::uint64_t timestamp) {
  Bytes b;
  b.reserve(10);
  AppendU16(b, seq);
  AppendU64(b, timestamp);
  return b;
}

Bytes SerializeRequestTunnel(std::uint16_t requestID, std::uint16_t localPort) {
  Bytes b;
  b.reserve(4);
  AppendU16(b, requestID);
  AppendU16(b, localPort);
  return b;
}

Bytes SerializeDetectionStatus(const DetectionStatus& status) {
  Bytes b;
  b.reserve(13);
  AppendU8(b, status.Reason);
  AppendU32(b, status.FramesSent);
  // The cast keeps the bit pattern, so a negative time survives the trip as two's complement.
  AppendU64(b, static_cast<std::uint64_t>(status.LastSentUnix));
  return b;
}

Bytes SerializeRecordingStatusFull(std::uint8_t status, std::string_view fileName,
                                   std::string_view reason, double freeDiskGB) {
  // Each text is preceded by a one-byte length, so RecordingStatusTextMax must not exceed 255. The
  // cut falls between UTF-8 characters, never inside one.
  const std::string_view name = utf8::CutAtCharBoundary(fileName, RecordingStatusTextMax);
  const std::string_view why = utf8::CutAtCharBoundary(reason, RecordingStatusTextMax);
  Bytes b;
  // The 11 fixed bytes are the status, two length bytes and the 8-byte disk figure: "a.mp4" with
  // no reason gives 16 bytes.
  b.reserve(11 + name.size() + why.size());
  AppendU8(b, status);
  AppendU8(b, static_cast<std::uint8_t>(name.size()));
  AppendText(b, name);
  AppendU8(b, static_cast<std::uint8_t>(why.size()));
  AppendText(b, why);
  // The double travels as its raw 64 bits, not as a rounded number.
  AppendU64(b, std::bit_cast<std::uint64_t>(freeDiskGB));
  return b;
}

Result<OpenTunnelPayload> ParseOpenTunnel(ByteView payload) {
  // Two checks are needed: the first makes the length byte at offset 7 readable, the second covers
  // the address it announces. An address of 9 bytes needs a payload of at least 17.
  if (payload.size() < 8) return ErrTruncatedPacket;
  const std::size_t n = payload[7];
  if (payload.size() < 8 + n) return ErrTruncatedPacket;
  OpenTunnelPayload p;
  p.TunnelID = GetU16(payload.data());
  p.Type = payload[2];
  p.ServerPort = GetU16(payload.data() + 3);
  p.LocalPort = GetU16(payload.data() + 5);
  p.TargetAddr = std::string(AsText(payload.subspan(8, n)));
  return p;
}

Result<CloseTunnelPayload> ParseCloseTunnel(ByteView payload) {
  if (payload.size() < 2) return ErrTruncatedPacket;
  return CloseTunnelPayload{GetU16(payload.data())};
}

Result<TunnelTimeoutPayload> ParseTunnelTimeout(ByteView payload) {
  if (payload.size() < 2) return ErrTruncatedPacket;
  return TunnelTimeoutPayload{GetU16(payload.data())};
}

Result<PeerStatusPayload> ParsePeerStatus(ByteView payload) {
  if (payload.empty()) return ErrTruncatedPacket;
  return PeerStatusPayload{payload[0]};
}

Result<PeerTimeoutPayload> ParsePeerTimeout(ByteView payload) {
  if (payload.size() < 2) return ErrTruncatedPacket;
  return PeerTimeoutPayload{GetU16(payload.data())};
}

Result<PingPongPayload> ParsePingPong(ByteView payload) {
  if (payload.size() < 10) return ErrTruncatedPacket;
  // The 10 bytes are a 2-byte sequence number and an 8-byte timestamp, as SerializePingPong writes
  // them.
  return PingPongPayload{GetU16(payload.data()), GetU64(payload.data() + 2)};
}

Result<RecordingPayload> ParseRecording(ByteView payload) {
  if (payload.empty()) return ErrTruncatedPacket;
  return RecordingPayload{payload[0]};
}

Result<RequestTunnelNACKPayload> ParseRequestTunnelNACK(ByteView payload) {
  if (payload.size() < 3) return ErrTruncatedPacket;
  return RequestTunnelNACKPayload{GetU16(payload.data()), payload[2]};
}

// The whole payload is the reason text, so an empty one is accepted and gives an empty string.
RegisterNACKPayload ParseRegisterNACK(ByteView payload) {
  return RegisterNACKPayload{std::string(AsText(payload))};
}

DetectionArmParams ParseDetectionArmPayload(ByteView payload) {
  // A short payload yields default parameters instead of an error, so the caller cannot tell it
  // apart from a message carrying those same values.
  if (payload.size() < 7) return {};
  return DetectionArmParams{GetU32(payload.data()), GetU16(payload.data() + 4), payload[6]};
}

}  // namespace quibo::protocol
