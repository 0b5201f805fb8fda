/*
 * Covers Result as value or error, with copyable, move-only and void payloads, and how an Error
 * keeps its sentinel through Wrap while its message grows at the front.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quibo {
namespace {

inline constexpr ErrorSentinel errA{"pkg: a"};
// Same text as errA but a separate object, so a match on it would mean that Is compares text.
inline constexpr ErrorSentinel errSameText{"pkg: a"};

Result<int> half(int v) {
  if (v % 2 != 0) return errA;
  return v / 2;
}

TEST(Result, ValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errA));
  EXPECT_EQ(bad.error().Message(), "pkg: a");
}

TEST(Result, SentinelsCompareByIdentityNotText) {
  Error e(errA);
  EXPECT_TRUE(e.Is(errA));
  EXPECT_FALSE(e.Is(errSameText));
  EXPECT_FALSE(Error::New("pkg: a").Is(errA));
}

TEST(Result, WrapPutsContextInFrontAndKeepsTheSentinel) {
  Error e = Error(errA).Wrap("read config").Wrap("start");
  EXPECT_EQ(e.Message(), "start: read config: pkg: a");
  EXPECT_TRUE(e.Is(errA));
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  // Calling value() on the moved Result hands the pointer out; a copy of it would not compile.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);

  Result<void> fine;
  EXPECT_TRUE(fine.has_value());
  Result<void> failed = Error(errA).Wrap("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "x: pkg: a");

  Result<std::string> s(std::string("abc"));
  EXPECT_EQ(s->size(), 3u);
}

}  // namespace
}  // namespace quibo
