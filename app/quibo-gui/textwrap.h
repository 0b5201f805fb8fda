#pragma once

#include <QByteArray>
#include <QList>

namespace quibo::gui {

// Greedy word wrap of UTF-8 text at `maximum` bytes per line (a maximum below 8 counts as 8).
// Words split at runs of white space; a word longer than a line is cut into line-sized pieces,
// each cut at a code-point boundary so no character is broken.
QList<QByteArray> wrapLines(const QByteArray& text, int maximum);

// The text followed by spaces up to `width` bytes; a longer text is returned unchanged.
QByteArray padRight(const QByteArray& text, int width);

// At most `length` bytes of the text, cut back to a code-point boundary.
QByteArray trunc(const QByteArray& text, int length);

// The largest n <= limit such that text[0, n) ends on a code-point boundary.
int utf8CutPoint(const QByteArray& text, int limit);

}  // namespace quibo::gui
