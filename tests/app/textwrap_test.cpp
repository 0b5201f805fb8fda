/*
 * Checks greedy line breaking and two string helpers against exact tables and against rules that
 * hold for whichever input is drawn. wrapLines, trunc and padRight count UTF-8 bytes, so their
 * cases put limits inside multi-byte characters. wrapToWidth measures with a font, so its table is
 * scaled by the advance of one fixed-pitch letter, and the emoji test, whose widths depend on the
 * font found, looks at properties of the lines instead of exact results.
 */
#include <QFont>
#include <QFontMetricsF>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <gtest/gtest.h>

#include "quibo-gui/kit/fontfaces.h"
#include "quibo-gui/kit/textwrap.h"

namespace {

using quibo::gui::padRight;
using quibo::gui::trunc;
using quibo::gui::wrapLines;
using quibo::gui::wrapToWidth;

// Decoding replaces malformed bytes with U+FFFD, so the bytes come back unchanged only when they
// were well formed: a lone 0xC3 returns as EF BF BD.
bool validUtf8(const QByteArray& b) { return QString::fromUtf8(b).toUtf8() == b; }

TEST(WrapLines, GreedyByBytes) {
  struct Case {
    const char* text;
    int maximum;
    QList<QByteArray> want;
  };
  // A limit below 8 acts as 8, so 3 and 8 give the same lines. The blank counts: "ab cdefgh" is 2
  // + 1 + 6 = 9 bytes and breaks at 8. The rest of a cut word stays open for the next one, hence
  // "qrst uv".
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
  // The fixed seed draws the same texts on each run, so a failure can be repeated.
  QRandomGenerator rng(7);
  for (int round = 0; round < 500; ++round) {
    QByteArray text;
    const int n = static_cast<int>(rng.bounded(60));
    for (int i = 0; i < n; ++i) text += pieces[rng.bounded(static_cast<int>(std::size(pieces)))];
    // Draws 0 to 19, so limits under the floor of 8 come up too and the bound below is the larger
    // of the two.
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
  // A cut inside a character moves back to its start, so the result can be shorter than asked. The
  // literal before "b" is split because a hex escape would take the b as one more digit.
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
  // The letter is two bytes, so two blanks fill it up to 4.
  EXPECT_EQ(padRight("\xc3\xa9", 4), QByteArray("\xc3\xa9  "));
}

// In a fixed-pitch font the measured rule must give what the byte rule gives for ASCII, so
// the greedy steps are checked on known widths; proportional text is checked in widgets_test.
TEST(WrapToWidth, GreedyByMeasuredWidth) {
  QFont mono;
  mono.setFamilies(quibo::gui::monoFontFamilies());
  mono.setStyleHint(QFont::TypeWriter);
  mono.setFixedPitch(true);
  const QFontMetricsF fm(mono);
  const double a = fm.horizontalAdvance(QLatin1Char('a'));
  ASSERT_GT(a, 0);
  ASSERT_DOUBLE_EQ(fm.horizontalAdvance(QStringLiteral("abcd")), 4 * a) << "not fixed pitch";
  struct Case {
    const char* text;
    double chars;  // the width in characters
    QStringList want;
  };
  // A line may fill the width exactly: nine characters fit 9 advances but not 8.9. There is no
  // floor of 8 here, so 0.5 is really tried.
  const Case cases[] = {
      {"abcdefghijklmnopqrst uv", 8, {"abcdefgh", "ijklmnop", "qrst uv"}},
      {"ab cdefgh", 9, {"ab cdefgh"}},
      {"ab cdefgh", 8.9, {"ab", "cdefgh"}},
      {"", 8, {}},
      {" \t\n  ", 8, {}},
      {"  one\ntwo\r\n three  ", 20, {"one two three"}},
      {"xy abcdefghijk", 8, {"xy", "abcdefgh", "ijk"}},
      // Narrower than one character: still one character a line, never an endless loop.
      {"abc", 0.5, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapToWidth(QString::fromUtf8(c.text), fm, c.chars * a), c.want) << c.text;
  }
}

TEST(WrapToWidth, LongWordsAreNeverCutInsideASurrogatePair) {
  const QFontMetricsF fm(QFont(QStringLiteral("sans")));
  const QString emoji = QString::fromUtf8("\xf0\x9f\x9a\x81");  // U+1F681, two UTF-16 units
  const QString word = emoji.repeated(12);
  for (double width : {1.0, 20.0, 45.0}) {
    const QStringList lines = wrapToWidth(word, fm, width);
    EXPECT_EQ(lines.join(QString()), word) << width;
    for (const QString& l : lines) {
      ASSERT_FALSE(l.isEmpty());
      EXPECT_FALSE(l.front().isLowSurrogate()) << width;
      EXPECT_FALSE(l.back().isHighSurrogate()) << width;
    }
  }
}

}  // namespace
