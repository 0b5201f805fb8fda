/*
 * Translates between viewport positions and controls, and turns a left press and release into an
 * activation. targetRect is the one place that computes a control's geometry; hitTest narrows the
 * position down to one item and then asks targetRect for the final word. The mouse handlers keep
 * only targets, never rectangles, so scrolling or a new layout cannot leave them with outdated
 * positions.
 */
#include "quibo-gui/mesh/node_table.h"

// Where the table's controls are (the "✕" of each row, the refresh button) and the mouse on them.

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/textwrap.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/colours.h"
#include "quibo-gui/mesh/glyph_paint.h"
#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/node_table_look.h"
#include "quibo-gui/mesh/pills.h"
#include "quibo-gui/shell/ui.h"
#include "sensormesh/commands.h"

namespace quibo::gui {

using namespace tablelook;

// An empty rectangle means there is no such control: no model, an unknown id, or the gateway's own
// row. The refresh control follows horizontal scrolling only. A cross is centred in its row: with
// a head of 70, no scrolling and a row at y 15 of height 60, its top is 70 + 15 + 19 = 104.
QRectF meshNodeTable::targetRect(const target& t) const {
  const double x0 = -horizontalScrollBar()->value();
  if (t.refresh) {
    if (!hasModel_) return {};
    return QRectF(x0 + contentWidth() - kCross, 0, kCross, kCross);
  }
  const item* it = itemOfNode(t.id);
  if (!it || it->k != kind::row) return {};
  const double y = bodyTop() + it->y - verticalScrollBar()->value();
  return QRectF(x0 + contentWidth() - kCross, y + (it->h - kCross) / 2, kCross, kCross);
}

QRect meshNodeTable::crossRect(const std::string& id) const {
  return targetRect(target{false, id}).toAlignedRect();
}

QRect meshNodeTable::refreshRect() const { return targetRect(target{true, {}}).toAlignedRect(); }

std::optional<meshNodeTable::target> meshNodeTable::hitTest(QPoint pos) const {
  const QPointF pt(pos);
  if (targetRect(target{true, {}}).contains(pt)) return target{true, {}};
  // Rows under the fixed head are hidden there.
  if (pt.y() < headHeight()) return std::nullopt;
  const double by = pt.y() - bodyTop() + verticalScrollBar()->value();
  // Finds the first item whose bottom edge is not above the point. A point in a gap therefore
  // yields the item below it: with a row from 15 to 75, 10 picks that row, and the rectangle test
  // further down rejects it.
  auto it = std::lower_bound(items_.begin(), items_.end(), by,
                             [](const item& i, double y) { return i.y + i.h < y; });
  if (it == items_.end() || it->k != kind::row) return std::nullopt;
  target t{false, snap_.Nodes[static_cast<std::size_t>(it->node)].Pub};
  if (targetRect(t).contains(pt)) return t;
  return std::nullopt;
}

// The order is the keyboard's walking order: refresh first, then the rows from top to bottom.
// Focus handling relies on the last entry being the bottom row.
std::vector<meshNodeTable::target> meshNodeTable::targets() const {
  std::vector<target> out;
  if (!hasModel_) return out;
  out.push_back(target{true, {}});
  for (int i : drifters_) out.push_back(target{false, snap_.Nodes[static_cast<std::size_t>(i)].Pub});
  return out;
}

void meshNodeTable::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
  pressed_ = hitTest(e->position().toPoint());
  keyboardFocus_ = false;
  viewport()->update();
}

void meshNodeTable::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(e);
  // The press is remembered by node id, so a refresh between press and release (rows laid out
  // anew) does not lose it; the release must land on the same node's control.
  const std::optional<target> was = pressed_;
  pressed_.reset();
  viewport()->update();
  // The test of was comes first because two empty optionals compare equal; a press and release on
  // bare ground would otherwise dereference nothing.
  if (was && hitTest(e->position().toPoint()) == was) activate(*was);
}

void meshNodeTable::mouseMoveEvent(QMouseEvent* e) {
  const std::optional<target> h = hitTest(e->position().toPoint());
  // Moves within the same control change nothing, so cursor and repaint are touched only when the
  // target differs.
  if (h != hover_) {
    hover_ = h;
    viewport()->setCursor(h ? Qt::PointingHandCursor : Qt::ArrowCursor);
    viewport()->update();
  }
  QAbstractScrollArea::mouseMoveEvent(e);
}

void meshNodeTable::leaveEvent(QEvent* e) {
  if (hover_) {
    hover_.reset();
    viewport()->update();
  }
  QAbstractScrollArea::leaveEvent(e);
}

}  // namespace quibo::gui
