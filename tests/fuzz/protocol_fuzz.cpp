// Fuzzes every decoder of the relay wire protocol with one input: as a datagram, and as a bare
// payload (both the whole input and, when it decodes, the envelope's payload).
// Aborts on any inconsistency between a decoder's result and the bytes it read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/protocol.h"

using namespace quibo;
using namespace quibo::protocol;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Pins the parser to an exact length boundary: min bytes or more must parse, even with extra bytes
// behind them, and anything shorter must fail with ErrTruncatedPacket and no other error.
template <typename R>
void CheckTruncatedOnly(const R& r, std::size_t size, std::size_t min) {
  Check(r.has_value() == (size >= min));
  if (!r) Check(r.error().Is(ErrTruncatedPacket));
}

void FuzzPayload(ByteView p) {
  if (auto o = ParseOpenTunnel(p)) {
    // Eight fixed bytes come first and p[7] gives the address length, so a length of 5 needs at
    // least 13 bytes.
    Check(p.size() >= 8u + p[7]);
    Check(o->TunnelID == GetU16(p.data()) && o->Type == p[2]);
    Check(o->ServerPort == GetU16(p.data() + 3) && o->LocalPort == GetU16(p.data() + 5));
    Check(o->TargetAddr == AsText(p.subspan(8, p[7])));
  } else {
    Check(o.error().Is(ErrTruncatedPacket));
    // The size test comes first so that p[7] is read only when it exists.
    Check(p.size() < 8 || p.size() < 8u + p[7]);
  }

  auto close = ParseCloseTunnel(p);
  CheckTruncatedOnly(close, p.size(), 2);
  if (close) Check(close->TunnelID == GetU16(p.data()));
  auto timeout = ParseTunnelTimeout(p);
  CheckTruncatedOnly(timeout, p.size(), 2);
  if (timeout) Check(timeout->TunnelID == GetU16(p.data()));
  auto peer = ParsePeerStatus(p);
  CheckTruncatedOnly(peer, p.size(), 1);
  if (peer) Check(peer->Status == p[0]);
  auto peerTimeout = ParsePeerTimeout(p);
  CheckTruncatedOnly(peerTimeout, p.size(), 2);
  if (peerTimeout) Check(peerTimeout->TimeoutSec == GetU16(p.data()));
  auto rec = ParseRecording(p);
  CheckTruncatedOnly(rec, p.size(), 1);
  if (rec) Check(rec->Action == p[0]);
  auto reqNack = ParseRequestTunnelNACK(p);
  CheckTruncatedOnly(reqNack, p.size(), 3);
  if (reqNack) Check(reqNack->RequestID == GetU16(p.data()) && reqNack->Reason == p[2]);

  auto ping = ParsePingPong(p);
  CheckTruncatedOnly(ping, p.size(), 10);
  if (ping) {
    const Bytes pong = SerializePingPong(ping->Seq, ping->Timestamp);
    // Re-encoding must give back the first 10 bytes; whatever follows them in the payload is
    // ignored.
    Check(ByteView(pong).size() == 10 && std::equal(pong.begin(), pong.end(), p.begin()));
  }

  Check(ParseRegisterNACK(p).Reason == AsText(p));

  const DetectionArmParams arm = ParseDetectionArmPayload(p);
  // This parser has no error result: a payload under 7 bytes shows up as all-zero parameters.
  if (p.size() < 7) {
    Check(arm.CadenceMs == 0 && arm.MaxLongEdge == 0 && arm.JPEGQuality == 0);
  } else {
    Check(arm.CadenceMs == GetU32(p.data()) && arm.MaxLongEdge == GetU16(p.data() + 4) &&
          arm.JPEGQuality == p[6]);
  }

  auto nack = DecodeNACK(p);
  if (nack) {
    Check(IsNACK(p));
    const std::size_t n = nack->Seqs.size();
    // The count byte p[9] must match the list, with two bytes per sequence number from offset 10:
    // three numbers need 16 bytes.
    Check(n >= 1 && n <= MaxNACKSeqs && n == p[9] && p.size() >= 10 + 2 * n);
    Check(nack->SSRC == GetU32(p.data() + 5));
    for (std::size_t i = 0; i < n; ++i) Check(nack->Seqs[i] == GetU16(p.data() + 10 + 2 * i));
  } else {
    // ErrNotNACK is reserved for payloads that IsNACK rejects; one that passes IsNACK and still
    // fails to decode must carry another error.
    Check(nack.error().Is(ErrNotNACK) == !IsNACK(p));
  }

  // The recording status encoder cuts arbitrary bytes; split the input into name and reason.
  const std::string_view text = AsText(p);
  // An odd size gives the extra byte to the reason: 5 bytes split into 2 and 3.
  const std::string_view name = text.substr(0, text.size() / 2);
  const std::string_view reason = text.substr(text.size() / 2);
  const Bytes status = SerializeRecordingStatusFull(RecordingStatusError, name, reason, 1.5);
  // A text of at most 255 bytes is kept whole; a longer one loses at most 3 more bytes than
  // the 255-byte cut (a partial character).
  auto cutOK = [](std::size_t got, std::size_t len) {
    return len <= 255 ? got == len : got <= 255 && got >= 252;
  };
  // Each length byte precedes its text, so the reason's length sits at 2 + a, just after the name.
  const std::size_t a = status[1];
  Check(cutOK(a, name.size()) && AsText(ByteView(status).subspan(2, a)) == name.substr(0, a));
  const std::size_t b = status[2 + a];
  Check(cutOK(b, reason.size()));
  Check(AsText(ByteView(status).subspan(3 + a, b)) == reason.substr(0, b));
  // Three single bytes and the two texts leave 8 bytes at the end.
  Check(status.size() == 11 + a + b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto env = DecodeEnvelope(in);
  if (env) {
    // The round trip must reproduce the datagram exactly, so the decoder cannot accept bytes that
    // the encoder would drop or change.
    const Bytes again = EncodeEnvelope(*env);
    Check(again.size() == size && std::equal(again.begin(), again.end(), in.begin()));
    Bytes buf(size);
    auto n = EncodeEnvelope(*env, buf);
    Check(n.has_value() && *n == size && buf == again);
    // One byte too little must be refused; the size guard keeps size - 1 from wrapping.
    if (size > 0) Check(!EncodeEnvelope(*env, std::span<std::uint8_t>(buf).first(size - 1)));
    FuzzPayload(env->Payload);
  } else {
    Check(size < HeaderSizeV2 ? env.error().Is(ErrTruncatedPacket)
                              : env.error().Is(ErrInvalidMagic) || env.error().Is(ErrInvalidPayload));
  }
  // Runs even when the envelope decoded, so the payload parsers are reached without a valid
  // header.
  FuzzPayload(in);
  return 0;
}
