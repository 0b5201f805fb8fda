#pragma once

// H.264 NAL units into RTP packets (payload type 96, packetization mode 1): a unit of up to 1400
// bytes in one packet, a longer one as FU-A fragments of 1398 body bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace quibo::simulator {

inline constexpr std::uint8_t rtpPayloadH264 = 96;
inline constexpr std::size_t rtpHeaderSize = 12;
inline constexpr std::size_t mtuPayload = 1400;

// The packets of one NAL unit, back to back in one buffer that is reused: once it has grown to
// the largest unit it never allocates again.
struct RTPPackets {
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> ends;  // end offset of each packet in data
  std::size_t count = 0;

  ByteView Packet(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {data.data() + begin, ends[i] - begin};
  }
  std::uint8_t* MutablePacket(std::size_t i) { return data.data() + (i == 0 ? 0 : ends[i - 1]); }
  std::size_t Bytes() const { return count == 0 ? 0 : ends[count - 1]; }
};

// The 12-byte header: version 2, marker clear, payload type 96.
void writeRTPHeader(std::uint8_t* p, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc);

// How many packets packetizeNAL makes of a unit of n bytes.
std::size_t rtpPacketCount(std::size_t n);

// Packetises nal into out (replacing what it held); each packet takes seq, which then advances.
// The marker bit is left clear on every packet. Returns the number of packets.
std::size_t packetizeNAL(ByteView nal, std::uint32_t ts, std::uint16_t& seq, std::uint32_t ssrc,
                         RTPPackets& out);

}  // namespace quibo::simulator
