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
  // A technical text behind the line (a failure's error), always in the tool tip below it.
  void setDetail(const QString& detail) {
    detail_ = detail;
    relabel();
  }
  QString detail() const { return detail_; }
  // Where the text is cut: at its end (the default) or in its middle, for texts that differ
  // only at their ends.
  void setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    relabel();
  }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void relabel();
  QString full_;
  QString detail_;
  Qt::TextElideMode mode_ = Qt::ElideRight;
};

// Gives label (made by txt or monoTxt) text, shown whole up to maxWidth pixels of the label's
// own font and cut with mode beyond, the whole text in its tool tip when cut. Returns label.
QLabel* capped(QLabel* label, const QString& text, int maxWidth,
               Qt::TextElideMode mode = Qt::ElideRight);

}  // namespace quibo::gui
