/*
 * Checks that ULIDs encode a time and random bytes correctly and that a generator's ids rise in
 * string order even when the clock stands still or steps back.
 */
#include "base/ulid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quibo {
namespace {

TEST(Ulid, KnownEncodings) {
  struct Case {
    std::uint64_t ms;
    std::array<std::uint8_t, 10> rand;
    std::string want;
  };
  // Ten characters hold the time and sixteen the 80 random bits, five bits each. The 26 characters
  // have room for 130 bits but carry 128, so the first is at most 7. In the last row 0x80 starts
  // with the bits 10000, which is 16, written G.
  const Case cases[] = {
      {0, {}, "00000000000000000000000000"},
      {0xFFFFFFFFFFFFull,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // 1469918176385 ms is "01ARYZ6S41" (the ULID format's own example time).
      {1469918176385ull, {}, "01ARYZ6S410000000000000000"},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "00000000000000000000000001"},
      {1, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0000000001G000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeULID(c.ms, c.rand), c.want) << c.ms;
}

TEST(Ulid, RisesWithinAMillisecondAndAcrossClockSteps) {
  UlidGenerator g;
  std::string prev = g.Next(1000);
  std::set<std::string> seen{prev};
  for (int i = 0; i < 2000; ++i) {
    // the same millisecond, then a step back: ids must still rise
    const std::string id = g.Next(i < 1000 ? 1000 : 999);
    ASSERT_EQ(id.size(), 26u);
    EXPECT_GT(id, prev);
    // The time part stays at 1000 even when 999 is passed in, so the rise must come from the
    // random part.
    EXPECT_EQ(id.substr(0, 10), prev.substr(0, 10));
    seen.insert(id);
    prev = id;
  }
  EXPECT_EQ(seen.size(), 2001u);
  const std::string later = g.Next(1001);
  EXPECT_GT(later, prev);
  EXPECT_NE(later.substr(0, 10), prev.substr(0, 10));
}

TEST(Ulid, ProcessGeneratorGivesDistinctCrockfordIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    // The argument is in nanoseconds, so each id gets its own millisecond.
    const std::string id = NewULID(1'700'000'000'000'000'000 + i * 1'000'000LL);
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace quibo
