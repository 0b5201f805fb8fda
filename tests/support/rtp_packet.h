#pragma once

// Building RTP and RTCP packets for tests (RFC 3550 layouts, network byte order).

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace quibo::testsupport {

struct RTPSpec {
  std::uint8_t payload_type = 96;
  bool marker = false;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0x11223344;
  std::vector<std::uint32_t> csrcs;
  // A header extension: profile id and its words (written only when has_extension).
  bool has_extension = false;
  std::uint16_t extension_profile = 0xBEDE;
  std::vector<std::uint32_t> extension_words;
  // Padding bytes at the end (the last one holds the count); 0 for none.
  std::uint8_t padding = 0;
  Bytes payload;
};

Bytes BuildRTP(const RTPSpec& spec);

// A payload of n bytes whose content depends on seed, so packets differ byte for byte.
Bytes PatternPayload(std::size_t n, std::uint32_t seed);

// An RTCP sender report (packet type 200) without report blocks.
Bytes BuildRTCPSenderReport(std::uint32_t ssrc, std::uint64_t ntp_time, std::uint32_t rtp_time,
                            std::uint32_t packets, std::uint32_t octets);

// An RTCP receiver report (packet type 201) without report blocks.
Bytes BuildRTCPReceiverReport(std::uint32_t ssrc);

}  // namespace quibo::testsupport
