/*
 * Converts between raw datagrams and envelopes with a fixed 9-byte header. Both encoders share one
 * header writer, so their output is byte for byte the same. Decoding copies nothing; ToPacket
 * makes the owned copy that can outlive the receive buffer.
 */
#include "protocol/envelope.h"

#include <cstring>

namespace quibo::protocol {

namespace {

// Needs 9 writable bytes at p; the callers size or check the buffer first.
void PutHeader(std::uint8_t* p, const Envelope& env) {
  PutU16(p, MagicBytesV2);
  p[2] = ProtocolVersionV2;
  p[3] = env.Type;
  PutU32(p + 4, env.SessionID);
  p[8] = env.TunnelID;
}

}  // namespace

Result<Envelope> DecodeEnvelope(ByteView datagram) {
  // This check comes first because the reads below use fixed offsets up to byte 8.
  if (datagram.size() < HeaderSizeV2) return ErrTruncatedPacket;
  if (GetU16(datagram.data()) != MagicBytesV2) return ErrInvalidMagic;
  if (datagram[2] != ProtocolVersionV2) return ErrInvalidPayload;
  Envelope env;
  env.Type = datagram[3];
  env.SessionID = GetU32(datagram.data() + 4);
  env.TunnelID = datagram[8];
  env.Payload = datagram.subspan(HeaderSizeV2);
  return env;
}

Bytes EncodeEnvelope(const Envelope& env) {
  Bytes out(HeaderSizeV2 + env.Payload.size());
  PutHeader(out.data(), env);
  if (!env.Payload.empty()) {
    std::memcpy(out.data() + HeaderSizeV2, env.Payload.data(), env.Payload.size());
  }
  return out;
}

Result<std::size_t> EncodeEnvelope(const Envelope& env, std::span<std::uint8_t> out) {
  const std::size_t n = HeaderSizeV2 + env.Payload.size();
  if (out.size() < n) return ErrBufferTooSmall;
  if (!env.Payload.empty()) {
    std::memmove(out.data() + HeaderSizeV2, env.Payload.data(), env.Payload.size());
  }
  // Must follow the move: a payload starting at out[0] would otherwise lose its first 9 bytes to
  // the header.
  PutHeader(out.data(), env);
  return n;
}

Packet ToPacket(const Envelope& env) {
  return Packet{env.Type, env.SessionID, Bytes(env.Payload.begin(), env.Payload.end())};
}

}  // namespace quibo::protocol
