/*
 * Fits outside text onto one line and keeps the whole of it for the tool tip. Both ways clean the
 * text through oneLine first, but elidedLabel measures again on each resize, while capped cuts
 * once to a fixed width.
 */
#include "quibo-gui/account/elided.h"

#include <QFontMetrics>
#include <QResizeEvent>

#include "quibo-gui/kit/widgets.h"

namespace quibo::gui {

QString oneLine(const QString& s) {
  QString out = s;
  for (QChar& c : out) {
    // One space per character, so "a\r\nb" gets two spaces.
    const char16_t u = c.unicode();
    // C0, DEL, C1, and the line and paragraph separators.
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029) c = QLatin1Char(' ');
  }
  return out;
}

elidedLabel::elidedLabel(const QString& text, const QColor& colour, bool bold, double size)
    : full_(oneLine(text)) {
  setTextFormat(Qt::PlainText);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, colour);
  pal.setColor(QPalette::Text, colour);
  setPalette(pal);
  setFont(textFont(bold, size));
  // Ignored lets the layout squeeze the label below its size hint; relabel then cuts the text.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setText(full_);
}

QSize elidedLabel::minimumSizeHint() const {
  return QSize(QFontMetrics(font()).horizontalAdvance(QStringLiteral("\u2026")) * 2,
               QLabel::minimumSizeHint().height());
}

QSize elidedLabel::sizeHint() const {
  // Measured on full_, so a label already cut still reports its whole width.
  return QSize(QFontMetrics(font()).horizontalAdvance(full_) + 1, QLabel::sizeHint().height());
}

void elidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  relabel();
}

void elidedLabel::relabel() {
  const QString shown = QFontMetrics(font()).elidedText(full_, mode_, width());
  // Setting text triggers a new layout pass, so unchanged text is left alone.
  if (shown != text()) setText(shown);
  QString tip = shown == full_ ? QString() : full_;
  if (!detail_.isEmpty() && detail_ != full_) tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + detail_;
  setToolTip(tip);
}

QLabel* capped(QLabel* label, const QString& text, int maxWidth, Qt::TextElideMode mode) {
  const QString full = oneLine(text);
  const QString shown = QFontMetrics(label->font()).elidedText(full, mode, maxWidth);
  label->setText(shown);
  label->setToolTip(shown == full ? QString() : full);
  label->setProperty("fullText", full);
  return label;
}

}  // namespace quibo::gui
