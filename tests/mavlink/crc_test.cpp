#include "mavlink/crc.h"

#include <gtest/gtest.h>

#include "support/mavlink_peer.h"

namespace quibo::mavlink {
namespace {

TEST(Crc16, IsCrc16Mcrf4xxWithTheExtraByteLast) {
  // The catalogue check value of CRC-16/MCRF4XX over "123456789" is 0x6F91; the extra byte is
  // simply the last byte fed in.
  EXPECT_EQ(crc16(AsBytes("12345678"), '9'), 0x6F91);
  EXPECT_EQ(crc16({}, 0), 0x0F87);  // one zero byte from the initial 0xFFFF
  EXPECT_NE(crc16(AsBytes("12345678"), '8'), 0x6F91);
}

TEST(Crc16, MatchesEveryFrameNodeMavlinkWrote) {
  std::string err;
  const auto frames = testsupport::LoadMavlinkFixtures(&err);
  ASSERT_FALSE(frames.empty()) << err;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    const std::size_t header = f.version == 1 ? 6 : 10;
    const std::size_t end = header + static_cast<std::size_t>(f.len);  // checksum position
    ASSERT_GE(f.bytes.size(), end + 2);
    const std::uint16_t onWire = static_cast<std::uint16_t>(f.bytes[end] | (f.bytes[end + 1] << 8));
    EXPECT_EQ(onWire, f.checksum);
    EXPECT_EQ(crc16(ByteView(f.bytes).subspan(1, end - 1), f.crcExtra), f.checksum);
    EXPECT_EQ(CRCExtra(f.msgid), f.crcExtra);
  }
}

TEST(CRCExtra, NoneForMessagesOutsideTheLoggersSet) {
  for (std::uint32_t id : {1u, 203u, 0x123456u}) EXPECT_FALSE(CRCExtra(id).has_value()) << id;
}

}  // namespace
}  // namespace quibo::mavlink
