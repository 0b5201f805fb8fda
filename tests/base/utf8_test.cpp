/*
 * Checks the UTF-8 helpers on well-formed text and on broken bytes: measuring, decoding,
 * appending, cutting and replacing. Broken input never fails a call here; it yields a length of 0,
 * RuneError or the replacement character.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quibo::utf8 {
namespace {

TEST(Utf8, SequenceLengthAcceptsOnlyWellFormedSequences) {
  struct row {
    std::string in;
    std::size_t want;
  };
  const row rows[] = {
      {"A", 1},
      {"\xc3\xa9", 2},            // é
      {"\xe2\x82\xac", 3},        // €
      {"\xf0\x9f\x9a\x81", 4},    // a helicopter
      {"\xc0\xaf", 0},            // overlong '/'
      {"\xe0\x80\xaf", 0},        // overlong, 3 bytes
      {"\xed\xa0\x80", 0},        // surrogate U+D800
      {"\xf4\x90\x80\x80", 0},    // above U+10FFFF
      {"\xe2\x82", 0},            // cut short
      {"\x80", 0},                // stray continuation
      {"\xff", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(SequenceLength(r.in, 0), r.want) << r.in;
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  // These values take 1, 2, 3, 4 and 4 bytes, the last being the highest code point.
  for (std::uint32_t r : {0x41u, 0xE9u, 0x20ACu, 0x1F681u, 0x10FFFFu}) {
    std::string s;
    Append(s, r);
    Rune got = DecodeAt(s, 0);
    EXPECT_EQ(got.value, r);
    EXPECT_EQ(got.len, s.size());
  }
  EXPECT_EQ(DecodeAt("\xff", 0).value, RuneError);
  std::string bad;
  // A surrogate has no UTF-8 form, so U+FFFD is appended in its place.
  Append(bad, 0xD800);
  EXPECT_EQ(bad, "\xef\xbf\xbd");
}

// The limit is in bytes and the cut moves back to a boundary: with a limit of 4, the euro sign in
// bytes 2 to 4 does not fit, so only "ab" remains.
TEST(Utf8, CutNeverSplitsACharacter) {
  struct row {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const row rows[] = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 3, "abc"},
      {"ab\xe2\x82\xac", 4, "ab"},          // € would cross the cut
      {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
      {"a\xc3\xa9\xc3\xa9", 4, "a\xc3\xa9"},
      {"ab\xff\xfe", 3, "ab\xff"},          // stray bytes count as one character each
      {"", 0, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(CutAtCharBoundary(r.in, r.max), r.want) << r.in;
}

}  // namespace
}  // namespace quibo::utf8

namespace quibo {
namespace {

TEST(Utf8Scrub, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(utf8::Scrub("plain ↓ text"), "plain ↓ text");
  // Only the lead byte is replaced; 0x28 is no continuation byte and survives as "(".
  EXPECT_EQ(utf8::Scrub("\xc3\x28"), "\xef\xbf\xbd(");
  EXPECT_EQ(utf8::Scrub("a\xff\xfe"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8::Scrub("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");  // cut sequence
  EXPECT_EQ(utf8::Scrub(""), "");
}

}  // namespace
}  // namespace quibo
