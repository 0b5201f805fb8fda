#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QFontMetricsF;

namespace quibo::gui {

// Greedy word wrap of UTF-8 text at `maximum` bytes per line (a maximum below 8 counts as 8).
// Words split at runs of white space; a word longer than a line is cut into line-sized pieces,
// each cut at a code-point boundary so no character is broken.
QList<QByteArray> wrapLines(const QByteArray& text, int maximum);

// Greedy word wrap by the measured width of the font the lines are drawn in: each line is as
// many words as fit in `width` units. A word wider than a line is cut into pieces that fit
// (at least one character each, never inside a surrogate pair). Words split at runs of white
// space; an empty text gives no lines.
QStringList wrapToWidth(const QString& text, const QFontMetricsF& metrics, double width);

// The text followed by spaces up to `width` bytes; a longer text is returned unchanged.
QByteArray padRight(const QByteArray& text, int width);

// At most `length` bytes of the text, cut back to a code-point boundary.
QByteArray trunc(const QByteArray& text, int length);

// The largest n <= limit such that text[0, n) ends on a code-point boundary.
int utf8CutPoint(const QByteArray& text, int limit);

}  // namespace quibo::gui
