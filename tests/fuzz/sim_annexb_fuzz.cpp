// Fuzzes the Annex B splitter and the RTP packetiser: every unit is a non-empty view into the
// input holding no start code, and the packets of each unit put it back together exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "simulator/annexb.h"
#include "simulator/rtp_packetize.h"

using namespace quibo;
using namespace quibo::simulator;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  static RTPPackets out;
  std::uint16_t seq = static_cast<std::uint16_t>(size * 7919);
  for (ByteView u : splitAnnexBNALs(in)) {
    Check(!u.empty() && u.data() >= data && u.data() + u.size() <= data + size);
    for (std::size_t i = 0; i + 3 <= u.size(); ++i) {
      Check(!(u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1));
    }
    const std::uint16_t first = seq;
    const std::size_t n = packetizeNAL(u, 90000, seq, 0x1234, out);
    Check(n == rtpPacketCount(u.size()) && seq == static_cast<std::uint16_t>(first + n));
    Bytes rebuilt;
    for (std::size_t i = 0; i < n; ++i) {
      const ByteView p = out.Packet(i);
      Check(p.size() <= rtpHeaderSize + mtuPayload && p[0] == 0x80 && p[1] == 96);
      Check(GetU16(p.data() + 2) == static_cast<std::uint16_t>(first + i));
      if (n == 1) {
        rebuilt.assign(p.begin() + rtpHeaderSize, p.end());
        break;
      }
      if (i == 0) rebuilt.push_back(static_cast<std::uint8_t>((p[12] & 0xE0) | (p[13] & 0x1F)));
      rebuilt.insert(rebuilt.end(), p.begin() + rtpHeaderSize + 2, p.end());
    }
    Check(rebuilt == Bytes(u.begin(), u.end()));
  }
  return 0;
}
