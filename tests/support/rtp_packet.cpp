/*
 * Builds RTP and RTCP packets byte by byte in wire order, with no validation of the combination of
 * fields. Each call depends on its arguments alone, so equal inputs give equal bytes.
 */
#include "support/rtp_packet.h"

namespace quibo::testsupport {

Bytes BuildRTP(const RTPSpec& spec) {
  Bytes b;
  // The CSRC count has four bits. The masked value also bounds the loop below, so header and list
  // agree even for longer input.
  const auto cc = static_cast<std::uint8_t>(spec.csrcs.size() & 0x0F);
  // With padding, an extension and two CSRCs this byte is 0xB2.
  b.push_back(static_cast<std::uint8_t>(0x80 | (spec.padding ? 0x20 : 0) |
                                        (spec.has_extension ? 0x10 : 0) | cc));
  b.push_back(static_cast<std::uint8_t>((spec.marker ? 0x80 : 0) | (spec.payload_type & 0x7F)));
  AppendU16(b, spec.seq);
  AppendU32(b, spec.timestamp);
  AppendU32(b, spec.ssrc);
  for (std::size_t i = 0; i < cc; ++i) AppendU32(b, spec.csrcs[i]);
  if (spec.has_extension) {
    AppendU16(b, spec.extension_profile);
    // Counts 32-bit words, excluding this four-byte extension header.
    AppendU16(b, static_cast<std::uint16_t>(spec.extension_words.size()));
    for (auto w : spec.extension_words) AppendU32(b, w);
  }
  AppendBytes(b, spec.payload);
  if (spec.padding) {
    // Padding of 4 appends 0, 0, 0, 4.
    for (int i = 1; i < spec.padding; ++i) b.push_back(0);
    b.push_back(spec.padding);
  }
  return b;
}

Bytes PatternPayload(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

Bytes BuildRTCPSenderReport(std::uint32_t ssrc, std::uint64_t ntp_time, std::uint32_t rtp_time,
                            std::uint32_t packets, std::uint32_t octets) {
  Bytes b;
  b.push_back(0x80);  // version 2, no padding, no report blocks
  b.push_back(200);
  // 28 bytes are 7 words, hence 6.
  AppendU16(b, 6);  // length in 32-bit words minus one
  AppendU32(b, ssrc);
  AppendU64(b, ntp_time);
  AppendU32(b, rtp_time);
  AppendU32(b, packets);
  AppendU32(b, octets);
  return b;
}

Bytes BuildRTCPReceiverReport(std::uint32_t ssrc) {
  Bytes b;
  b.push_back(0x80);
  b.push_back(201);
  AppendU16(b, 1);
  AppendU32(b, ssrc);
  return b;
}

}  // namespace quibo::testsupport
