/*
 * Wraps, pads and cuts UTF-8 text by byte count without splitting valid characters. wrapLines()
 * takes its words from a decoder that tolerates invalid bytes and cuts long ones with
 * utf8CutPoint(), which trunc() shares.
 */
#include "quibo-gui/kit/textwrap.h"

#include <QChar>
#include <algorithm>

namespace quibo::gui {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes the code point at i (an invalid byte counts as one non-space code point of one byte).
char32_t decodeAt(const QByteArray& s, int i, int& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length; a stray continuation byte gives 0 and is
  // treated as invalid.
  int n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < n; ++k) {
    if (!continuation(s[i + k])) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  len = n;
  return cp;
}

// Decoding whole code points lets multi-byte spaces such as U+3000 separate words too.
QList<QByteArray> words(const QByteArray& text) {
  QList<QByteArray> out;
  int start = -1;
  for (int i = 0; i < text.size();) {
    int len = 1;
    const char32_t cp = decodeAt(text, i, len);
    if (QChar::isSpace(cp)) {
      if (start >= 0) out.append(text.mid(start, i - start));
      start = -1;
    } else if (start < 0) {
      start = i;
    }
    i += len;
  }
  if (start >= 0) out.append(text.mid(start));
  return out;
}

}  // namespace

int utf8CutPoint(const QByteArray& text, int limit) {
  if (limit <= 0) return 0;
  if (limit >= text.size()) return static_cast<int>(text.size());
  // In "aé" (bytes 61 C3 A9) a limit of 2 points at A9, so the cut moves back to 1.
  int n = limit;
  // Step back over at most three continuation bytes; beyond that the bytes are not a valid
  // sequence and are cut as they stand.
  for (int k = 0; k < 3 && n > 0 && continuation(text[n]); ++k) --n;
  if (continuation(text[n])) return limit;
  return n;
}

QList<QByteArray> wrapLines(const QByteArray& text, int maximum) {
  // Also guarantees progress: a cut moves back at most three bytes, so each piece below keeps at
  // least five.
  maximum = std::max(maximum, 8);
  QList<QByteArray> lines;
  QByteArray cur;
  for (QByteArray word : words(text)) {
    while (word.size() > maximum) {
      // An overlong word starts on a fresh line; its last piece stays in word, and later words may
      // join it.
      if (!cur.isEmpty()) {
        lines.append(cur);
        cur.clear();
      }
      const int cut = utf8CutPoint(word, maximum);
      lines.append(word.left(cut));
      word = word.mid(cut);
    }
    if (cur.isEmpty()) {
      cur = word;
    } else if (cur.size() + 1 + word.size() > maximum) {
      lines.append(cur);
      cur = word;
    } else {
      cur += ' ';
      cur += word;
    }
  }
  if (!cur.isEmpty()) lines.append(cur);
  return lines;
}

// Width counts bytes, so text with multi-byte characters gets fewer spaces than its visible width
// suggests.
QByteArray padRight(const QByteArray& text, int width) {
  if (text.size() >= width) return text;
  return text + QByteArray(width - static_cast<int>(text.size()), ' ');
}

QByteArray trunc(const QByteArray& text, int length) {
  if (text.size() <= length) return text;
  // A negative length ends up as a cut at 0 and gives an empty text.
  return text.left(utf8CutPoint(text, length));
}

}  // namespace quibo::gui
