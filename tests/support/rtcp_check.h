#pragma once

// Reading RTCP feedback packets back through a real parser: tshark (Wireshark's dissector).
// Each packet is written as one UDP datagram into a pcap file that tshark decodes as RTCP.

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quibo::testsupport {

// What tshark made of one datagram.
struct RTCPDecoded {
  int packet_type = -1;  // rtcp.pt of the first RTCP packet; -1 when tshark saw no RTCP
  int fmt = -1;          // rtcp.rtpfb.fmt; -1 when absent
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> pids;
  std::vector<std::uint16_t> blps;
  // Every number tshark reports lost, in its order: each PID followed by the ones its BLP names.
  std::vector<std::uint16_t> lost;
  bool length_ok = false;  // tshark's frame length check passed
  bool malformed = false;  // tshark flagged the datagram as malformed
};

struct RTCPCheckResult {
  std::string error;  // empty on success: tshark ran and gave one line per datagram
  std::vector<RTCPDecoded> packets;
};

// Writes a pcap file with each of packets as a UDP datagram to 127.0.0.1:port, runs
// `tshark -r file -d udp.port==<port>,rtcp -T fields ...` and returns what it decoded.
RTCPCheckResult DecodeRTCPWithTshark(const std::vector<Bytes>& packets, std::uint16_t port = 5005);

// The pcap file itself (link type raw IPv4), for callers that want to keep it.
Bytes BuildUDPPcap(const std::vector<Bytes>& payloads, std::uint16_t dst_port);

}  // namespace quibo::testsupport
