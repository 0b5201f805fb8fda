// Wrapping by the measured width of a font: apart from the byte-count rules in textwrap.cpp,
// which the fuzz build compiles without Qt Gui.
#include <QFontMetricsF>
#include <QRegularExpression>

#include "quibo-gui/kit/textwrap.h"

namespace quibo::gui {

QStringList wrapToWidth(const QString& text, const QFontMetricsF& metrics, double width) {
  auto fits = [&](const QString& s) { return metrics.horizontalAdvance(s) <= width; };
  QStringList lines;
  QString cur;
  for (QString word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    while (!fits(word)) {
      if (!cur.isEmpty()) {
        lines.append(cur);
        cur.clear();
      }
      // The longest prefix that fits, at least one whole character.
      qsizetype n = 1;
      if (word[0].isHighSurrogate() && word.size() > 1) n = 2;
      for (qsizetype k = n + 1; k < word.size(); ++k) {
        if (word[k].isLowSurrogate()) continue;  // k must not cut a pair
        if (!fits(word.left(k))) break;
        n = k;
      }
      lines.append(word.left(n));
      word = word.mid(n);
    }
    if (word.isEmpty()) continue;
    if (cur.isEmpty()) {
      cur = word;
    } else if (fits(cur + QLatin1Char(' ') + word)) {
      cur += QLatin1Char(' ') + word;
    } else {
      lines.append(cur);
      cur = word;
    }
  }
  if (!cur.isEmpty()) lines.append(cur);
  return lines;
}

}  // namespace quibo::gui
