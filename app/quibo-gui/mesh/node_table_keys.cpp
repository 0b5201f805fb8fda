/*
 * Moves a single focus over the list that targets() returns and scrolls the focused row into view.
 * focus_ stores a target by value, not a position, so each step looks it up again in the current
 * list and a refresh in between does no harm. keyboardFocus_ records separately whether the focus
 * was last set by the keyboard.
 */
#include "quibo-gui/mesh/node_table.h"

// The keyboard: focus moves over the controls, Return or Space activates the focused one.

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

std::optional<std::string> meshNodeTable::focusTarget() const {
  if (!focus_ || !hasFocus()) return std::nullopt;
  return focus_->refresh ? std::string() : focus_->id;
}

// Item positions and the vertical scroll value share the same origin, so they compare directly. It
// scrolls no further than needed: with a visible height of 300 and a scroll value of 0, a row at y
// 310 of height 60 sets the bar to 70. The refresh control sits in the fixed head and needs no
// vertical scrolling.
void meshNodeTable::ensureVisible(const target& t) {
  if (t.refresh) return;
  const item* it = itemOfNode(t.id);
  if (!it) return;
  QScrollBar* v = verticalScrollBar();
  const int visibleH = std::max(0, viewport()->height() - static_cast<int>(headHeight()));
  if (it->y < v->value()) {
    v->setValue(static_cast<int>(it->y));
  } else if (it->y + it->h > v->value() + visibleH) {
    v->setValue(static_cast<int>(std::ceil(it->y + it->h - visibleH)));
  }
  QScrollBar* hs = horizontalScrollBar();
  hs->setValue(hs->maximum());  // the crosses sit at the right edge
}

void meshNodeTable::moveFocus(int step) {
  const std::vector<target> ts = targets();
  if (ts.empty()) return;
  auto pos = focus_ ? std::find(ts.begin(), ts.end(), *focus_) : ts.end();
  // With no focus, or one no longer listed, down starts at the first control and up at the last.
  std::ptrdiff_t i = pos == ts.end() ? (step > 0 ? 0 : static_cast<std::ptrdiff_t>(ts.size()) - 1)
                                     : (pos - ts.begin()) + step;
  // Stops at the ends instead of wrapping: with three controls, a step down from index 2 gives 3,
  // which becomes 2 again.
  i = std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(ts.size()) - 1);
  focus_ = ts[static_cast<std::size_t>(i)];
  keyboardFocus_ = true;
  ensureVisible(*focus_);
  viewport()->update();
}

bool meshNodeTable::focusNextPrevChild(bool next) {
  // Tab walks the controls inside the table before it leaves it.
  if (hasFocus() && focus_) {
    const std::vector<target> ts = targets();
    auto pos = std::find(ts.begin(), ts.end(), *focus_);
    if (pos != ts.end()) {
      // The ends are checked here because moveFocus would clamp and stay put, and Tab could then
      // never leave the table.
      if (next && pos + 1 != ts.end()) {
        moveFocus(1);
        return true;
      }
      if (!next && pos != ts.begin()) {
        moveFocus(-1);
        return true;
      }
    }
  }
  return QAbstractScrollArea::focusNextPrevChild(next);
}

void meshNodeTable::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  const std::vector<target> ts = targets();
  if (ts.empty()) return;
  // Shift+Tab enters at the last control and Tab at the first. Any other way in, such as a click,
  // keeps an earlier focus and falls back to the first control only if there is none.
  if (e->reason() == Qt::BacktabFocusReason) {
    focus_ = ts.back();
  } else if (e->reason() == Qt::TabFocusReason || !focus_) {
    focus_ = ts.front();
  }
  keyboardFocus_ = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason;
  if (focus_) ensureVisible(*focus_);
  viewport()->update();
}

// focus_ is kept, so the table can resume there; focusTarget reports nothing meanwhile because it
// also asks hasFocus.
void meshNodeTable::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  viewport()->update();
}

void meshNodeTable::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Up:
      moveFocus(-1);
      return;
    case Qt::Key_Down:
      moveFocus(1);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (focus_) {
        keyboardFocus_ = true;
        activate(*focus_);
      }
      return;
    default:
      QAbstractScrollArea::keyPressEvent(e);
  }
}

}  // namespace quibo::gui
