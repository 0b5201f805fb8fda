/*
 * Cuts one H.264 NAL unit into RTP packets that lie end to end in a reused buffer, with a list of
 * end offsets marking the borders. The packet count is worked out first, so the buffer is sized
 * once before any byte is written. Sequence numbers continue through the caller's counter, and all
 * packets of a unit share one timestamp.
 */
#include "simulator/rtp_packetize.h"

#include <algorithm>
#include <cstring>

namespace quibo::simulator {
namespace {

constexpr std::size_t kFUChunk = mtuPayload - 2;  // FU indicator and header take two bytes

}  // namespace

void writeRTPHeader(std::uint8_t* p, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc) {
  p[0] = 0x80;
  p[1] = rtpPayloadH264;
  PutU16(p + 2, seq);
  PutU32(p + 4, ts);
  PutU32(p + 8, ssrc);
}

std::size_t rtpPacketCount(std::size_t n) {
  if (n == 0) return 0;
  if (n <= mtuPayload) return 1;
  // Rounds up over n - 1 bytes, since the NAL header byte is not sent as body: 1401 bytes leave
  // 1400, which makes two fragments.
  return (n - 1 + kFUChunk - 1) / kFUChunk;
}

std::size_t packetizeNAL(ByteView nal, std::uint32_t ts, std::uint16_t& seq, std::uint32_t ssrc,
                         RTPPackets& out) {
  const std::size_t count = rtpPacketCount(nal.size());
  const std::size_t total = nal.size() <= mtuPayload
                                ? rtpHeaderSize + nal.size()
                                : (nal.size() - 1) + count * (rtpHeaderSize + 2);
  // Only ever grows, so bytes past the last end may be left from an earlier unit; count and ends
  // say what is valid.
  if (out.data.size() < total) out.data.resize(total);
  if (out.ends.size() < count) out.ends.resize(count);
  out.count = count;
  if (count == 0) return 0;
  std::uint8_t* p = out.data.data();
  if (count == 1) {
    writeRTPHeader(p, seq++, ts, ssrc);
    std::memcpy(p + rtpHeaderSize, nal.data(), nal.size());
    out.ends[0] = rtpHeaderSize + nal.size();
    return 1;
  }
  const std::uint8_t header = nal[0];
  // Keeps the top three header bits and sets type 28, FU-A. The original type moves to the second
  // byte: header 0x65 gives indicator 0x7C, then 0x85 on the first fragment and 0x45 on the last.
  const std::uint8_t indicator = static_cast<std::uint8_t>((header & 0xE0) | 28);
  const std::uint8_t type = header & 0x1F;
  std::size_t off = 1, at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(kFUChunk, nal.size() - off);
    writeRTPHeader(p + at, seq++, ts, ssrc);
    p[at + rtpHeaderSize] = indicator;
    std::uint8_t fu = type;
    // Start and end bits never meet in one fragment, because this loop runs only with two or more.
    if (i == 0) fu |= 0x80;
    if (i + 1 == count) fu |= 0x40;
    p[at + rtpHeaderSize + 1] = fu;
    std::memcpy(p + at + rtpHeaderSize + 2, nal.data() + off, n);
    off += n;
    at += rtpHeaderSize + 2 + n;
    out.ends[i] = at;
  }
  return count;
}

}  // namespace quibo::simulator
