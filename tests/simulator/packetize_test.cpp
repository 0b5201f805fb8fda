// NAL units into RTP packets: single packets, FU-A fragments, numbering, reuse.

#include <gtest/gtest.h>

#include "simulator/annexb.h"
#include "simulator/rtp_packetize.h"
#include "support/alloc_counter.h"

// Stands at file scope, outside the namespaces, because it defines the global operator new and
// delete. The last test reads the per-thread count it keeps.
QUIBO_COUNT_ALLOCATIONS()

namespace quibo::simulator {
namespace {

// n must be at least 1, since byte 0 takes the header. The body bytes i * 7 mod 256 repeat after
// 256 positions, so a fragment shifted by 1398 bytes does not match by chance.
Bytes Nal(std::size_t n, std::uint8_t header = 0x65) {
  Bytes b(n);
  b[0] = header;
  for (std::size_t i = 1; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// A unit of up to 1400 bytes travels whole behind the 12-byte RTP header. A longer one loses its
// header byte and is cut into 1398-byte pieces, each behind 12 + 2 bytes: 2798 leaves 2797 body
// bytes, so 1398, 1398 and 1, and the last packet has 15.
TEST(Packetize, SizesAroundTheLimit) {
  struct Case {
    std::size_t nal;
    std::vector<std::size_t> packets;
  } cases[] = {
      {1, {13}},
      {1400, {1412}},
      {1401, {1412, 16}},  // 1398 + 2 body bytes
      {2797, {1412, 1412}},
      {2798, {1412, 1412, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nal);
    RTPPackets out;
    std::uint16_t seq = 100;
    const std::size_t n = packetizeNAL(Nal(c.nal), 0x01020304, seq, 0xAABBCCDD, out);
    ASSERT_EQ(n, c.packets.size());
    EXPECT_EQ(rtpPacketCount(c.nal), n);
    EXPECT_EQ(seq, 100 + n);
    for (std::size_t i = 0; i < n; ++i) {
      const ByteView p = out.Packet(i);
      EXPECT_EQ(p.size(), c.packets[i]);
      EXPECT_EQ(p[0], 0x80);
      EXPECT_EQ(p[1], 96);  // marker left to the caller
      EXPECT_EQ(GetU16(p.data() + 2), 100 + i);
      EXPECT_EQ(GetU32(p.data() + 4), 0x01020304u);
      EXPECT_EQ(GetU32(p.data() + 8), 0xAABBCCDDu);
    }
  }
}

TEST(Packetize, FragmentsReassembleToTheUnit) {
  // 4999 body bytes make three pieces of 1398 and one of 805, numbered 65534, 65535, 0 and 1,
  // which leaves seq at 2.
  const Bytes nal = Nal(5000, 0x65);  // nri 3, type 5
  RTPPackets out;
  std::uint16_t seq = 65534;  // wraps on the way
  const std::size_t n = packetizeNAL(nal, 0, seq, 1, out);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(seq, 2);
  // The header byte is not sent as such: its top three bits go into byte 12 (0x60 | 28 = 0x7C) and
  // its type into byte 13. The rebuilt unit therefore starts with the original byte.
  Bytes rebuilt{nal[0]};
  for (std::size_t i = 0; i < n; ++i) {
    const ByteView p = out.Packet(i);
    EXPECT_EQ(p[12], (0x65 & 0xE0) | 28);
    const std::uint8_t fu = p[13];
    EXPECT_EQ(fu & 0x1F, 5);
    EXPECT_EQ((fu & 0x80) != 0, i == 0);
    EXPECT_EQ((fu & 0x40) != 0, i + 1 == n);
    EXPECT_EQ(GetU16(p.data() + 2), static_cast<std::uint16_t>(65534 + i));
    rebuilt.insert(rebuilt.end(), p.begin() + 14, p.end());
  }
  EXPECT_EQ(rebuilt, nal);
}

TEST(Packetize, ReusedBuffersAllocateNothingAfterTheLargestUnit) {
  const auto units = splitAnnexBNALs(testPatternH264());
  RTPPackets out;
  std::uint16_t seq = 0;
  for (ByteView u : units) packetizeNAL(u, 0, seq, 1, out);  // grows to the largest
  const long before = testsupport::AllocationsOnThisThread();
  std::size_t packets = 0;
  for (ByteView u : units) packets += packetizeNAL(u, 0, seq, 1, out);
  EXPECT_EQ(testsupport::AllocationsOnThisThread(), before);
  // More packets than units means at least one unit was split, so the fragment path was measured
  // too.
  EXPECT_GT(packets, units.size());
}

}  // namespace
}  // namespace quibo::simulator
