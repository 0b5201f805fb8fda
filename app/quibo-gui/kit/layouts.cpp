/*
 * Places child widgets by simple rules built on their minimum sizes. The base class stores the
 * items and answers Qt's bookkeeping calls, while each derived layout pairs a minimumSize() with a
 * setGeometry() that hands out the space. The two must agree on gaps and on which children count,
 * or a parent reserves a size that the placement does not match.
 */
#include "quibo-gui/kit/layouts.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace quibo::gui {
namespace {

// Rounds to the nearest unit, halves away from zero: 12.5 becomes 13.
int units(float v) { return static_cast<int>(std::lround(v)); }

// A hidden widget's item reports itself empty; such children do not count where the layout
// says only visible children do.
bool visible(const QLayoutItem* item) { return !item->isEmpty(); }

// QWidgetItem ignores geometry for hidden widgets; layouts that size hidden children too go
// to the widget itself.
void placeAlways(QLayoutItem* item, const QRect& r) {
  if (QWidget* w = item->widget())
    w->setGeometry(r);
  else
    item->setGeometry(r);
}

}  // namespace

// With zero margins the setGeometry() methods can use their rectangle directly, without
// subtracting contents margins.
kitLayout::kitLayout(QWidget* parent) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

// The layout owns its items, not the widgets inside them; takeAt(0) returns null once the list is
// empty and ends the loop.
kitLayout::~kitLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void kitLayout::addItem(QLayoutItem* item) { items_.append(item); }
int kitLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* kitLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}
QLayoutItem* kitLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
// Dispatches to the derived class, so the preferred size equals the minimum.
QSize kitLayout::sizeHint() const { return minimumSize(); }
Qt::Orientations kitLayout::expandingDirections() const { return {}; }

QSize fixedWidth::minimumSize() const {
  int h = 0;
  for (const QLayoutItem* item : items_)
    if (visible(item)) h = std::max(h, item->minimumSize().height());
  // The width is reserved even when no child is visible; the height then is 0.
  return QSize(units(w), h);
}

void fixedWidth::setGeometry(const QRect& r) {
  // The base call records the rectangle that geometry() returns.
  QLayout::setGeometry(r);
  for (QLayoutItem* item : items_) placeAlways(item, QRect(r.x(), r.y(), units(w), r.height()));
}

QSize pathLayout::minimumSize() const {
  int w = 0, h = 0;
  for (const QLayoutItem* item : items_) {
    const QSize m = item->minimumSize();
    // Connectors count with their own minimum here, although setGeometry() gives them equal shares
    // instead.
    w += m.width();
    h = std::max(h, m.height());
  }
  return QSize(w, h);
}

void pathLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  int fixedSum = 0, connectors = 0;
  for (int i = 0; i < items_.size(); ++i) {
    if (i % 2 == 0)
      fixedSum += items_[i]->minimumSize().width();
    else
      ++connectors;
  }
  // With 300 units, fixed items of 180 and three connectors, each connector gets 40. A remainder
  // stays unused at the right, and a row that is too narrow gives connectors 0 rather than a
  // negative width.
  const int share = connectors == 0 ? 0 : std::max(0, (r.width() - fixedSum) / connectors);
  int x = r.x();
  for (int i = 0; i < items_.size(); ++i) {
    const int w = i % 2 == 0 ? items_[i]->minimumSize().width() : share;
    placeAlways(items_[i], QRect(x, r.y(), w, r.height()));
    x += w;
  }
}

QSize hCenterLayout::minimumSize() const {
  int w = 0, h = 0, n = 0;
  for (const QLayoutItem* item : items_) {
    if (!visible(item)) continue;
    const QSize m = item->minimumSize();
    w += m.width();
    h = std::max(h, m.height());
    ++n;
  }
  // Gaps lie only between visible children, and their sum is rounded once.
  if (n > 1) w += units(gap * static_cast<float>(n - 1));
  return QSize(w, h);
}

void hCenterLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  // Kept fractional so rounding does not build up: widths of 10 with a gap of 2.5 start at 0, 13
  // and 25.
  float x = static_cast<float>(r.x());
  for (QLayoutItem* item : items_) {
    if (!visible(item)) continue;
    const QSize m = item->minimumSize();
    item->setGeometry(QRect(units(x), r.y() + (r.height() - m.height()) / 2, m.width(), m.height()));
    x += static_cast<float>(m.width()) + gap;
  }
}

QSize tightVBox::minimumSize() const {
  int w = 0, h = 0, n = 0;
  for (const QLayoutItem* item : items_) {
    if (!visible(item)) continue;
    const QSize m = item->minimumSize();
    w = std::max(w, m.width());
    h += m.height();
    ++n;
  }
  if (n > 1) h += units(gap * static_cast<float>(n - 1));
  return QSize(w, h);
}

void tightVBox::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  float y = static_cast<float>(r.y());
  for (QLayoutItem* item : items_) {
    if (!visible(item)) continue;
    // Height beyond the children's minimums stays empty below the last one.
    const int h = item->minimumSize().height();
    item->setGeometry(QRect(r.x(), units(y), r.width(), h));
    y += static_cast<float>(h) + gap;
  }
}

}  // namespace quibo::gui
