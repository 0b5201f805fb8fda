#pragma once

// A minimal RFC 5109 level-0 encoder for tests: builds the FEC packet that protects the given
// source packets, so decoder tests can state their sources and nothing else.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "support/rtp_packet.h"

namespace quibo::fec::testing {

struct FECSpec {
  std::uint16_t sn_base = 0;
  std::uint16_t mask = 0;                 // bit 15 protects sn_base
  std::optional<std::uint16_t> protection_length;  // default: the longest source's bytes after 12
  std::uint16_t seq = 0;                  // the FEC packet's own RTP header
  std::uint32_t ssrc = 0x11223344;
  std::vector<std::uint32_t> csrcs;       // on the FEC packet itself
  bool has_extension = false;
  std::vector<std::uint32_t> extension_words;
};

inline FECSpec Cover(std::uint16_t sn_base, std::uint16_t mask) {
  FECSpec s;
  s.sn_base = sn_base;
  s.mask = mask;
  return s;
}

// sources[i] is the packet with sequence number sn_base + i (empty when not protected).
inline Bytes EncodeFEC(const std::vector<Bytes>& sources, const FECSpec& spec) {
  std::uint8_t bits = 0, mpt = 0;
  std::uint32_t ts = 0;
  std::uint16_t length = 0;
  std::size_t longest = 0;
  std::vector<const Bytes*> covered;
  for (std::size_t i = 0; i < 16 && i < sources.size(); ++i) {
    if (!(spec.mask & (0x8000u >> i))) continue;
    const Bytes& s = sources[i];
    covered.push_back(&s);
    bits ^= s[0] & 0x3F;
    mpt ^= s[1];
    ts ^= GetU32(s.data() + 4);
    length ^= static_cast<std::uint16_t>(s.size() - 12);
    longest = std::max(longest, s.size() - 12);
  }
  const std::uint16_t pl = spec.protection_length.value_or(static_cast<std::uint16_t>(longest));
  Bytes payload(pl);
  for (const Bytes* s : covered) {
    for (std::size_t i = 0; i < pl && 12 + i < s->size(); ++i) payload[i] ^= (*s)[12 + i];
  }

  Bytes body;
  AppendU8(body, bits);
  AppendU8(body, mpt);
  AppendU16(body, spec.sn_base);
  AppendU32(body, ts);
  AppendU16(body, length);
  AppendU16(body, pl);
  AppendU16(body, spec.mask);
  AppendBytes(body, payload);

  testsupport::RTPSpec rtp;
  rtp.payload_type = 124;
  rtp.seq = spec.seq;
  rtp.ssrc = spec.ssrc;
  rtp.csrcs = spec.csrcs;
  rtp.has_extension = spec.has_extension;
  rtp.extension_words = spec.extension_words;
  rtp.payload = body;
  return testsupport::BuildRTP(rtp);
}

}  // namespace quibo::fec::testing
