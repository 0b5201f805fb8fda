#include "rtpnack/generic_nack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibo::rtpnack {
namespace {

using Seqs = std::vector<std::uint16_t>;

struct FCI {
  std::uint16_t pid;
  std::uint16_t blp;
};

// Reads back what Encode wrote, checking the fixed header on the way.
std::vector<FCI> fciOf(const Bytes& p, std::uint32_t sender, std::uint32_t media) {
  EXPECT_GE(p.size(), HeaderSize);
  EXPECT_EQ((p.size() - HeaderSize) % FCISize, 0u);
  EXPECT_EQ(p[0], 0x81);
  EXPECT_EQ(p[1], PacketTypeRTPFB);
  EXPECT_EQ(GetU16(p.data() + 2), p.size() / 4 - 1);
  EXPECT_EQ(GetU32(p.data() + 4), sender);
  EXPECT_EQ(GetU32(p.data() + 8), media);
  std::vector<FCI> out;
  for (std::size_t at = HeaderSize; at + FCISize <= p.size(); at += FCISize) {
    out.push_back({GetU16(p.data() + at), GetU16(p.data() + at + 2)});
  }
  return out;
}

TEST(Encode, ExampleBytes) {
  auto p = Encode(0x01020304, 0xA0B0C0D0, Seqs{100, 101, 105, 200});
  ASSERT_TRUE(p.has_value());
  const Bytes want{0x81, 205,  0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0,
                   0xC0, 0xD0, 0x00, 100,  0x00, 0x11, 0x00, 200,  0x00, 0x00};
  EXPECT_EQ(*p, want);
}

TEST(Encode, Entries) {
  struct Case {
    std::string name;
    Seqs seqs;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> want;  // PID, BLP
  };
  const Case cases[] = {
      {"single", {7}, {{7, 0}}},
      {"pid and pid+16 share an entry", {1000, 1016}, {{1000, 0x8000}}},
      {"pid+17 needs a second entry", {1000, 1017}, {{1000, 0}, {1017, 0}}},
      {"full entry", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {{0, 0xFFFF}}},
      {"top of the range", {65519, 65535}, {{65519, 0x8000}}},
      {"wrapped numbers sorted low first", {0, 1, 65534, 65535}, {{0, 1}, {65534, 1}}},
      {"second group keeps its own mask", {10, 12, 40, 41, 56}, {{10, 2}, {40, 0x8001}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Encode(11, 22, c.seqs);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size(), HeaderSize + FCISize * c.want.size());
    auto got = fciOf(*p, 11, 22);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].pid, c.want[i].first) << "entry " << i;
      EXPECT_EQ(got[i].blp, c.want[i].second) << "entry " << i;
    }
  }
}

TEST(Encode, RefusesEmptyOrUnordered) {
  const Seqs cases[] = {{}, {65535, 0}, {5, 5}, {9, 3}, {1, 2, 2}, {1, 3, 2}};
  for (const auto& seqs : cases) {
    auto p = Encode(1, 2, seqs);
    ASSERT_FALSE(p.has_value()) << ::testing::PrintToString(seqs);
    EXPECT_TRUE(p.error().Is(ErrInvalid));
    EXPECT_EQ(p.error().Message(), "rtpnack: invalid packet");
  }
}

TEST(Coalesce, Groups) {
  struct Case {
    std::string name;
    Seqs in;
    std::vector<Seqs> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"distance across wrap", {65535, 3}, {{65535, 3}}},
      {"repeated pid skipped", {5, 5, 6, 5}, {{5, 6}}},
      {"16 after joins, 17 after opens",
       {100, 116, 117, 133, 134},
       {{100, 116}, {117, 133}, {134}}},
      {"far apart", {1, 40000}, {{1}, {40000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Coalesce(c.in), c.want);
  }
}

}  // namespace
}  // namespace quibo::rtpnack
