#pragma once

// One-line texts from outside (deployment labels, names, failure lines): control characters
// become spaces, and a text wider than its room ends in "…" with the whole text as tool tip.

#include <QColor>
#include <QLabel>
#include <QString>

namespace quibo::gui {

// s with every line feed, tab and other control character replaced by a space.
QString oneLine(const QString& s);

// A plain-text label of one line that gives up width to its layout: it shows as much of its
// text as fits, ending in "…", and the whole text as its tool tip when cut.
class elidedLabel : public QLabel {
 public:
  elidedLabel(const QString& text, const QColor& colour, bool bold, double size);
  QString fullText() const { return full_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void relabel();
  QString full_;
};

}  // namespace quibo::gui
