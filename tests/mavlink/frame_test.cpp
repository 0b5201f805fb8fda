/*
 * Tests the MAVLink datagram parser for both frame versions, first with hand-built bytes at the
 * exact length limits, then with recorded fixture frames whose expected fields come with them. A
 * parsed message points into the datagram it was read from, so the tests compare payload addresses
 * and keep the bytes alive while they look at the result. The last test guards the fixture set
 * itself, since the parameterised suite runs only on what was loaded.
 */
#include "mavlink/frame.h"

#include <gtest/gtest.h>

#include "support/mavlink_peer.h"

namespace quibo::mavlink {
namespace {

using testsupport::LoadMavlinkFixtures;
using testsupport::MavlinkFixtureFrame;

// Builds a datagram of n bytes that are zero except for the magic in byte 0 and the payload length
// in byte 1, the same two places in v1 and v2.
Bytes Filled(std::size_t n, std::uint8_t first, std::uint8_t len = 0) {
  Bytes b(n, 0);
  if (n > 0) b[0] = first;
  if (n > 1) b[1] = len;
  return b;
}

struct BadCase {
  const char* what;
  Bytes in;
  const ErrorSentinel* want;
};

TEST(Parse, RejectsShortAndUnknownDatagrams) {
  // The order of the checks shows here: under 8 bytes the answer is too short whatever the magic,
  // and only from 8 bytes on is an unknown magic reported. The longer cases are each one byte
  // short of header + payload + checksum, such as 6 + 9 + 2 = 17 for v1 with 9 payload bytes,
  // given 16.
  const BadCase cases[] = {
      {"empty", {}, &ErrTooShort},
      {"7 bytes v2", Filled(7, 0xFD), &ErrTooShort},
      {"7 bytes unknown magic", Filled(7, 0x00), &ErrTooShort},
      {"8 bytes unknown magic", Filled(8, 0x00), &ErrInvalidMagic},
      {"8 bytes 'U'", Filled(8, 'U'), &ErrInvalidMagic},
      {"8 bytes v2", Filled(8, 0xFD), &ErrTooShort},
      {"11 bytes v2 empty payload", Filled(11, 0xFD, 0), &ErrTooShort},
      {"v1 len 9 in 16 bytes", Filled(16, 0xFE, 9), &ErrTooShort},
      {"v2 len 9 in 20 bytes", Filled(20, 0xFD, 9), &ErrTooShort},
      {"v1 len 255 in 262 bytes", Filled(262, 0xFE, 255), &ErrTooShort},
      {"v2 len 255 in 266 bytes", Filled(266, 0xFD, 255), &ErrTooShort},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.what << ": " << r.error().Message();
  }
  EXPECT_EQ(ErrTooShort.text, std::string("packet too short"));
  EXPECT_EQ(ErrInvalidMagic.text, std::string("invalid magic byte"));
}

// The checksum bytes here are just zeros: Parse goes by magic and length and leaves the checksum
// unjudged.
TEST(Parse, MinimalFramesAtTheirExactLength) {
  struct Case {
    Bytes in;
    std::uint8_t version, len;
  } cases[] = {
      {Filled(17, 0xFE, 9), 1, 9},     // 6 + 9 + 2
      {Filled(8, 0xFE, 0), 1, 0},      // the shortest v1 frame
      {Filled(12, 0xFD, 0), 2, 0},     // the shortest v2 frame
      {Filled(21, 0xFD, 9), 2, 9},     // 10 + 9 + 2, no signature
      {Filled(263, 0xFE, 255), 1, 255},
      {Filled(267, 0xFD, 255), 2, 255},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in.size() << " bytes: " << r.error().Message();
    EXPECT_EQ(r->Version, c.version);
    EXPECT_EQ(r->Len, c.len);
    EXPECT_EQ(r->Payload.size(), c.len);
  }
}

TEST(Parse, ReadsHeaderFieldsAndPointsIntoTheDatagram) {
  // v2 with a 24-bit message id, a wrong checksum and a trailing second frame.
  Bytes v2 = {0xFD, 3, 0x01, 0x02, 0x11, 0x22, 0x33, 0x56, 0x34, 0x12, 0xA, 0xB, 0xC, 0, 0};
  const Bytes extra = {0xFE, 0, 0, 0, 0, 0, 0, 0};
  // The bytes must be complete before Parse runs, because growing the vector later could move its
  // buffer and leave the payload view dangling.
  v2.insert(v2.end(), extra.begin(), extra.end());
  auto m = Parse(v2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Version, 2);
  EXPECT_EQ(m->Len, 3);
  EXPECT_EQ(m->Seq, 0x11);
  EXPECT_EQ(m->SysID, 0x22);
  EXPECT_EQ(m->CompID, 0x33);
  // The id is stored low byte first: 56 34 12 reads as 0x123456.
  EXPECT_EQ(m->MsgID, 0x123456u);
  EXPECT_EQ(m->Payload.data(), v2.data() + 10);
  EXPECT_EQ(m->Payload.size(), 3u);

  const Bytes v1 = {0xFE, 2, 0x44, 0x55, 0x66, 0xCB, 0x01, 0x02, 0xFF, 0xFF};
  auto m1 = Parse(v1);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(m1->Version, 1);
  EXPECT_EQ(m1->Seq, 0x44);
  EXPECT_EQ(m1->SysID, 0x55);
  EXPECT_EQ(m1->CompID, 0x66);
  // In v1 the id is the single byte 0xCB, which is 203, and the payload starts right after it at
  // offset 6.
  EXPECT_EQ(m1->MsgID, 203u);
  EXPECT_EQ(m1->Payload.data(), v1.data() + 6);
  EXPECT_EQ(m1->Payload.size(), 2u);
}

class ParseFixture : public ::testing::TestWithParam<MavlinkFixtureFrame> {};

TEST_P(ParseFixture, ReadsWhatNodeMavlinkRead) {
  const auto& f = GetParam();
  auto m = Parse(f.bytes);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, f.version);
  EXPECT_EQ(m->Len, f.len);
  EXPECT_EQ(m->Seq, f.seq);
  EXPECT_EQ(m->SysID, f.sysid);
  EXPECT_EQ(m->CompID, f.compid);
  EXPECT_EQ(m->MsgID, f.msgid);
  const std::size_t header = f.version == 1 ? 6 : 10;
  EXPECT_EQ(m->Payload.data(), f.bytes.data() + header);
  EXPECT_EQ(m->Payload.size(), static_cast<std::size_t>(f.len));
  // Header, payload, checksum and (signed frames only) the 13-byte signature: nothing else.
  EXPECT_EQ(f.bytes.size(), header + f.len + 2 + (f.isSigned ? 13 : 0));
  // Cutting the frame inside its payload or checksum fails; the signature is not needed.
  const std::size_t frameEnd = header + f.len + 2;
  // For a signed frame this drops the 13 signature bytes, and the rest must still parse; one byte
  // less cuts into the checksum.
  EXPECT_TRUE(Parse(ByteView(f.bytes).first(frameEnd)).has_value());
  auto cut = Parse(ByteView(f.bytes).first(frameEnd - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(ErrTooShort));
}

std::vector<MavlinkFixtureFrame> Fixtures() {
  std::string err;
  auto frames = LoadMavlinkFixtures(&err);
  // An empty list would leave the suite without cases, so the loader's reason is reported as a
  // failure.
  if (frames.empty()) ADD_FAILURE() << err;
  return frames;
}

// Each case is named after its fixture, so names must be unique and made only of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(NodeMavlink, ParseFixture, ::testing::ValuesIn(Fixtures()),
                         [](const auto& info) { return info.param.name; });

TEST(ParseFixtures, CoverEveryFormOfEveryMessage) {
  std::string err;
  const auto frames = LoadMavlinkFixtures(&err);
  ASSERT_FALSE(frames.empty()) << err;
  for (const char* kind : {"v1_", "v2_", "v2signed_", "v2trunc_"}) {
    for (std::uint32_t id : {0u, 30u, 33u, 76u, 77u}) {
      int n = 0;
      // Counts names that start with the prefix. The closing underscore keeps the forms apart:
      // "v2_" does not match a name starting with "v2signed_". Exactly one match for each of 4
      // forms and 5 ids means a missing or doubled fixture fails.
      for (const auto& f : frames) n += f.name.rfind(kind, 0) == 0 && f.msgid == id;
      EXPECT_EQ(n, 1) << kind << id;
    }
  }
}

}  // namespace
}  // namespace quibo::mavlink
