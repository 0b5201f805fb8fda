#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <gtest/gtest.h>

#include "quibo-gui/textwrap.h"

namespace {

using quibo::gui::padRight;
using quibo::gui::trunc;
using quibo::gui::wrapLines;

bool validUtf8(const QByteArray& b) { return QString::fromUtf8(b).toUtf8() == b; }

TEST(WrapLines, GreedyByBytes) {
  struct Case {
    const char* text;
    int maximum;
    QList<QByteArray> want;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrst uv", 8, {"abcdefgh", "ijklmnop", "qrst uv"}},
      {"abcdefghijklmnopqrst uv", 3, {"abcdefgh", "ijklmnop", "qrst uv"}},
      {"ab cdefgh", 9, {"ab cdefgh"}},
      {"ab cdefgh", 8, {"ab", "cdefgh"}},
      {"", 8, {}},
      {" \t\n  ", 8, {}},
      {"  one\ntwo\r\n three  ", 20, {"one two three"}},
      {"xy abcdefghijk", 8, {"xy", "abcdefgh", "ijk"}},
      // Unicode white space separates words too (no-break space, U+00A0).
      {"one\xc2\xa0two", 20, {"one two"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapLines(c.text, c.maximum), c.want) << c.text;
}

TEST(WrapLines, LongWordsAreCutBetweenCharacters) {
  // "a" + four two-byte letters is 9 bytes: a cut at 8 bytes would split the last letter.
  EXPECT_EQ(wrapLines("a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8),
            (QList<QByteArray>{"a\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
  // Three-byte characters: 8 bytes hold two of them.
  EXPECT_EQ(wrapLines("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 8),
            (QList<QByteArray>{"\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac"}));
}

TEST(WrapLines, ValidTextGivesValidBoundedLines) {
  const char* pieces[] = {"a", "Z", " ", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                          "\xc2\xa0"};
  QRandomGenerator rng(7);
  for (int round = 0; round < 500; ++round) {
    QByteArray text;
    const int n = static_cast<int>(rng.bounded(60));
    for (int i = 0; i < n; ++i) text += pieces[rng.bounded(static_cast<int>(std::size(pieces)))];
    const int maximum = static_cast<int>(rng.bounded(20));
    for (const QByteArray& line : wrapLines(text, maximum)) {
      EXPECT_TRUE(validUtf8(line)) << text.toHex().constData();
      EXPECT_LE(line.size(), std::max(maximum, 8));
      EXPECT_FALSE(line.isEmpty());
    }
  }
}

TEST(Trunc, CutsAtCharacterBoundaries) {
  struct Case {
    QByteArray text;
    int length;
    QByteArray want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hi", 5, "hi"},
      {"hi", 2, "hi"},
      {"a\xc3\xa9", 2, "a"},
      {"\xe2\x82\xac" "x", 2, ""},
      {"\xf0\x9f\x98\x80" "b", 4, "\xf0\x9f\x98\x80"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trunc(c.text, c.length), c.want) << c.text.toHex().constData();
}

TEST(PadRight, PadsToBytes) {
  EXPECT_EQ(padRight("ab", 5), QByteArray("ab   "));
  EXPECT_EQ(padRight("abcdef", 3), QByteArray("abcdef"));
  EXPECT_EQ(padRight("\xc3\xa9", 4), QByteArray("\xc3\xa9  "));
}

}  // namespace
