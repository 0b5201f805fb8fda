/*
 * Paints the node table directly on its viewport, with no child widget per row. paintEvent first
 * draws the body items that touch the dirty rectangle, clipped below the head, then the title and
 * column headings, which scroll sideways but stay put vertically, and finally the keyboard focus
 * ring. Header and rows take their columns from the same meshCols(rowsWidth()) call, so they line
 * up. Painting only reads the state of the table: items_ must already be laid out from the node
 * snapshot and sorted by y.
 */
#include "quibo-gui/mesh/node_table.h"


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

namespace {

// A negative width is raised to 0, because callers pass what is left of a column after other text:
// an id behind a name that fills its cell gets less than nothing. Font and pen stay changed on the
// painter afterwards.
void drawLeft(QPainter& p, const QFont& f, const Rgba& c, double x, double y, double w, double h,
              const QString& s) {
  p.setFont(f);
  p.setPen(c.q());
  p.drawText(QRectF(x, y, std::max(0.0, w), h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             s);
}

void drawRight(QPainter& p, const QFont& f, const Rgba& c, double x, double y, double w, double h,
               const QString& s) {
  p.setFont(f);
  p.setPen(c.q());
  p.drawText(QRectF(x, y, std::max(0.0, w), h),
             Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, s);
}

// d is the diameter: 9 around x = 20 covers 15.5 to 24.5.
void drawDot(QPainter& p, const Rgba& c, QPointF centre, double d) {
  p.setPen(Qt::NoPen);
  p.setBrush(c.q());
  p.drawEllipse(QRectF(centre.x() - d / 2, centre.y() - d / 2, d, d));
}

// The halo goes first so that the solid dot lies on top. It is 10 wider in diameter, so it shows 5
// all round: a dot of 9 sits in a halo of 19.
void drawRingDot(QPainter& p, const Rgba& c, QPointF centre, double d) {
  drawDot(p, c.withAlpha(51), centre, d + 10);
  drawDot(p, c, centre, d);
}

void drawBattery(QPainter& p, double x, double y, double level, const Rgba& c) {
  p.setPen(QPen(colLine2.q(), 1));
  p.setBrush(Qt::NoBrush);
  // The half unit inset puts the centre of the 1 wide pen between whole coordinates, so the
  // outline stays sharp and inside kBattW by kBattH.
  p.drawRoundedRect(QRectF(x + 0.5, y + 0.5, kBattW - 1, kBattH - 1), 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(c.q());
  // An empty battery still shows a sliver: level 0 becomes 0.06, which is 2.4 of the 40 wide bar.
  // Levels above 1 stop at the full 40 and can't run over the outline.
  const double l = std::clamp(level, 0.06, 1.0);
  p.drawRoundedRect(QRectF(x + 2, y + 2, 40 * l, kBattH - 4), 1, 1);
  p.setBrush(colLine2.q());
  p.drawRoundedRect(QRectF(x + kBattW + 1, y + (kBattH - 4) / 2, 2, 4), 1, 1);
}

}  // namespace

void meshNodeTable::paintEvent(QPaintEvent* e) {
  if (!hasModel_) return;
  QPainter p(viewport());
  p.setRenderHint(QPainter::Antialiasing);
  // Added to every x, this shifts the content left as the horizontal bar moves right.
  const double x0 = -horizontalScrollBar()->value();
  const double head = headHeight();
  // The viewport y of body offset 0; an item's place on screen is top + item.y.
  const double top = bodyTop() - verticalScrollBar()->value();
  const QRectF dirty(e->rect());

  // The body under the head, only what is on screen.
  p.save();
  p.setClipRect(QRectF(0, head, viewport()->width(), std::max(0.0, viewport()->height() - head)));
  // Turns the visible span into body offsets, the unit items_ is kept in. With head 60 and top
  // -240, a dirty rectangle starting at 0 gives 60 + 240 = 300.
  const double fromY = std::max(dirty.top(), head) - top;
  const double toY = dirty.bottom() - top;
  // Finds the first item whose bottom edge reaches fromY, by binary search, so items_ must be
  // ordered by their bottom edges. For fromY 300, an item at 250 of height 40 ends at 290 and is
  // skipped; one at 290 ends at 330 and is painted first.
  auto it = std::lower_bound(items_.begin(), items_.end(), fromY,
                             [](const item& i, double y) { return i.y + i.h < y; });
  // The order by y also allows the early stop: once one item begins below the dirty area, so do
  // those after it.
  for (; it != items_.end() && it->y <= toY; ++it) {
    const double y = top + it->y;
    switch (it->k) {
      case kind::hairline:
        p.fillRect(QRectF(x0, y, contentWidth(), 1), colLine.q());
        break;
      case kind::selfRow:
      case kind::row:
        paintRow(p, *it, x0, y);
        break;
      case kind::empty:
        // The text gets the width of the viewport rather than that of the content, so that it
        // wraps to what can be seen.
        paintEmpty(p, x0, y, viewport()->width() - 8.0);
        break;
      case kind::legend:
        paintLegend(p, x0, y);
        break;
    }
  }
  // Drops the body's clip, which would otherwise cut away the whole head.
  p.restore();

  if (dirty.top() < head) {
    paintTitle(p, x0, contentWidth());
    // Column headings appear only when there is a self row or at least one drifter for them to
    // describe.
    if (self_ >= 0 || !drifters_.empty()) paintHeader(p, x0, kTitleH + 11);
  }

  if (focus_ && hasFocus() && keyboardFocus_) {
    const QRectF r = targetRect(*focus_);
    // A target whose top has scrolled under the head gets no ring, since the ring isn't clipped
    // and would be drawn over the headings. The refresh button lives in the head and is exempt.
    if (!r.isEmpty() && (focus_->refresh || r.top() >= head)) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(colOlive.q(), 2));
      // Inset by 1, half the pen's width, so the 2 wide line stays within the target.
      p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 7, 7);
    }
  }
}

// x is a running cursor: each part draws at x and then moves it by its own width plus a gap, so
// leaving out the counts pulls the polling mark left.
void meshNodeTable::paintTitle(QPainter& p, double x0, double w) const {
  const metrics& mm = m();
  double x = x0;
  paintMeshGlyph(p, QRectF(x, 0, 15, kTitleH), QStringLiteral("broadcast"), colT3.q(), 15);
  x += 15 + 9;
  const QString nodes = QStringLiteral("Nodes");
  drawLeft(p, mm.title, colT1, x, 0, metrics::w(mm.title, nodes) + 1, kTitleH, nodes);
  x += metrics::w(mm.title, nodes) + 12;
  if (counts_.live + counts_.cached > 0) {
    auto word = [&](const QFont& f, const Rgba& c, const QString& s) {
      const double sw = metrics::w(f, s);
      drawLeft(p, f, c, x, 0, sw + 1, kTitleH, s);
      x += sw + 5;
    };
    word(mm.count, colGreen, QString::number(counts_.live));
    word(mm.countWord, colT3, QStringLiteral("live"));
    word(mm.countWord, colT4, QStringLiteral("·"));
    word(mm.count, colT2, QString::number(counts_.cached));
    word(mm.countWord, colT3, QStringLiteral("cached"));
    // The last word already added a gap of 5; this widens it to 12 before the next group.
    x += 12 - 5;
  }
  if (polling_) {
    drawDot(p, colGreen, QPointF(x + 3, kTitleH / 2), 6);
    x += 6 + 6;
    drawLeft(p, mm.polling, colGreen, x, 0, metrics::w(mm.polling, QStringLiteral("POLLING MESH")) + 1,
             kTitleH, QStringLiteral("POLLING MESH"));
  }
  // A target with its first field true is the refresh button; rows use false and their node's key.
  const target r{true, {}};
  const bool hot = (hover_ && *hover_ == r) || (pressed_ && *pressed_ == r);
  // Placed from the right edge of the content, not of the viewport, so it moves with horizontal
  // scrolling.
  paintMeshGlyph(p, QRectF(x0 + w - kCross, 0, kCross, kCross), QStringLiteral("refresh"),
                 (hot ? colT1 : colT3).q(), 14);
}

void meshNodeTable::paintHeader(QPainter& p, double x0, double y) const {
  const metrics& mm = m();
  // The spans and kMeshColumns are matched by index, so both must keep the same order, and
  // paintRow's cell numbers 0 to 5 rely on it too.
  const std::array<meshColSpan, 6> cols = meshCols(static_cast<float>(rowsWidth()));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const meshColumn& c = kMeshColumns[i];
    const QString label = QString::fromUtf8(c.heading).toUpper();
    const double cx = x0 + cols[i].x;
    // The last heading is right-aligned to stand over the age text, and its sub heading isn't
    // drawn.
    if (i + 1 == cols.size()) {
      drawRight(p, mm.heading, colT4, cx, y, cols[i].w, mm.headingH, label);
      continue;
    }
    const double lw = metrics::w(mm.heading, label);
    drawLeft(p, mm.heading, colT4, cx, y, std::min<double>(lw + 1, cols[i].w), mm.headingH, label);
    if (c.sub) {
      // The sub heading takes what the label leaves: a label of 50 in a column of 120 puts it at
      // 56 with 64 to spare.
      drawLeft(p, mm.subHeading, colT4, cx + lw + 6, y, cols[i].w - lw - 6, mm.headingH,
               QString::fromUtf8(c.sub));
    }
  }
}

void meshNodeTable::paintRow(QPainter& p, const item& it, double x0, double y) const {
  const metrics& mm = m();
  // it.node is used unchecked, so the item must come from a layout of this same snapshot.
  const sensormesh::Node& n = snap_.Nodes[static_cast<std::size_t>(it.node)];
  const bool self = it.k == kind::selfRow;
  // meshRow decides the texts and flags of the row; the code below only places and colours them.
  const meshRowCells r = meshRow(n, self, now_);
  const double cw = contentWidth();
  // The own row's tint wins over the cached shade, so a row never gets both.
  if (self) {
    p.fillRect(QRectF(x0, y, cw, it.h), colOlive.withAlpha(22).q());
  } else if (r.cached) {
    p.fillRect(QRectF(x0, y, cw, it.h), QColor(0, 0, 0, 46));
  }
  const std::array<meshColSpan, 6> cols = meshCols(static_cast<float>(rowsWidth()));
  const double cy = y + it.h / 2;  // cells are centred on the row
  // Cells span the full row height; each block below centres itself on cy using its measured
  // height.
  auto cell = [&](int i) { return QRectF(x0 + cols[static_cast<std::size_t>(i)].x, y,
                                         cols[static_cast<std::size_t>(i)].w, it.h); };

  // Node: dot, then name and id over the badges.
  {
    const QRectF c = cell(0);
    p.save();
    p.setClipRect(c, Qt::IntersectClip);  // within the body's clip: never over the head
    const QPointF dotAt(c.x() + kDotSlot / 2, cy);
    if (r.node.live) {
      drawRingDot(p, colGreen, dotAt, 9);
    } else {
      drawDot(p, colT4, dotAt, 9);
    }
    double tx = c.x() + kDotSlot + 11;
    const double line1 = std::max(mm.nameH, mm.idH);
    // Starts the two lines half their joint height above cy. The gaps used while drawing have to
    // agree with nodeCellH(), or the block sits off centre.
    double ty = cy - mm.nodeCellH() / 2;
    const QString name = q(r.node.name);
    const double nw = metrics::w(mm.name, name);
    drawLeft(p, mm.name, r.node.live ? colT1 : colT3, tx, ty, nw + 1, line1, name);
    drawLeft(p, mm.id, colT4, tx + nw + 7, ty, c.right() - (tx + nw + 7), line1, q(r.node.id));
    ty += line1 + 4;
    // Each badge that is present pushes tx on by its width plus 4, so the status badge, which is
    // drawn for every node, follows without a hole.
    if (r.node.repeater) {
      const meshChip k = meshKindChip(QStringLiteral("Repeater"));
      paintMeshChip(p, QPointF(tx, ty), k);
      tx += meshChipSize(k).width() + 4;
    }
    if (r.node.self) {
      const meshChip k = meshLocalChip(QStringLiteral("This gateway"));
      paintMeshChip(p, QPointF(tx, ty), k);
      tx += meshChipSize(k).width() + 4;
    }
    paintMeshChip(p, QPointF(tx, ty), meshBadgeChip(q(r.node.status), r.node.live));
    p.restore();
  }

  // Position.
  {
    const QRectF c = cell(1);
    const meshPositionCell& pc = r.position;
    // positionH must count the same lines and gaps as are drawn below, since the block is centred
    // by it.
    double ty = cy - mm.positionH(n, self, r.cached) / 2;
    // A missing fix takes precedence over the dash, and either one replaces the coordinates,
    // altitude and last known mark.
    if (pc.noFix) {
      paintMeshGlyph(p, QRectF(c.x(), ty, 11, mm.warnH), QStringLiteral("warn"), colDanger.q(), 11);
      drawLeft(p, mm.warn, colDanger, c.x() + 17, ty, c.width() - 17, mm.warnH,
               QStringLiteral("no GPS fix"));
    } else if (pc.dash) {
      drawLeft(p, mm.warn, colT3, c.x(), ty, c.width(), mm.warnH, QStringLiteral("—"));
    } else {
      const Rgba lc = self || !r.cached ? colT1 : colT2;
      for (const std::string& line : pc.lines) {
        drawLeft(p, mm.pos, lc, c.x(), ty, c.width(), mm.posH, q(line));
        ty += mm.posH + 2;
      }
      if (!pc.altitude.empty()) {
        drawLeft(p, mm.alt, colT3, c.x(), ty, c.width(), mm.altH, q(pc.altitude));
        ty += mm.altH + 2;
      }
      if (pc.lastKnown) {
        drawLeft(p, mm.small, colT4, c.x(), ty, c.width(), mm.smallH, QStringLiteral("LAST KNOWN"));
      }
    }
  }

  // Telemetry chips.
  {
    const QRectF c = cell(2);
    p.save();
    p.setClipRect(c, Qt::IntersectClip);
    const double h = mm.chipLineH();
    // Each line holds indexes into r.telemetry. telemetryH below is given the same width, so the
    // height it reports fits this wrapping.
    const auto lines = mm.chipLines(r.telemetry, c.width());
    double ty = cy - mm.telemetryH(n, c.width()) / 2;
    for (const auto& line : lines) {
      double tx = c.x();
      for (std::size_t i : line) {
        const meshChipText& chip = r.telemetry[i];
        paintMeshGlyph(p, QRectF(tx, ty, 12, h), q(chip.icon), colT4.q(), 12);
        tx += 12 + 5;
        const QString v = q(chip.value);
        const double vw = metrics::w(mm.telem, v);
        drawLeft(p, mm.telem, colT1, tx, ty, vw + 1, h, v);
        tx += vw + kChipGap;
      }
      ty += h + kChipLineGap;
    }
    p.restore();
  }

  // Battery.
  {
    const QRectF c = cell(3);
    const meshBatteryCell& b = r.battery;
    // With a glyph the text goes under the battery; without one the text stands alone, centred, in
    // the battery's colour.
    if (b.glyph) {
      const double top = cy - mm.batteryH(n) / 2;
      drawBattery(p, c.x(), top, b.level, meshColourOf(b.colour));
      drawLeft(p, mm.alt, colT2, c.x(), top + kBattH + 4, c.width(), mm.altH, q(b.text));
    } else {
      drawLeft(p, mm.plain11, meshColourOf(b.colour), c.x(), cy - mm.plain11H / 2, c.width(),
               mm.plain11H, q(b.text));
    }
  }

  // Field readiness: two pills over the capture time.
  {
    const QRectF c = cell(4);
    const double top = cy - mm.readinessH() / 2;
    const meshChip fix = meshPillChip(q(r.readiness.fix.label), q(r.readiness.fix.variant));
    paintMeshChip(p, QPointF(c.x(), top), fix);
    // The second pill starts 5 after the measured end of the first, so a longer label moves it
    // along.
    paintMeshChip(p, QPointF(c.x() + meshChipSize(fix).width() + 5, top),
                  meshPillChip(q(r.readiness.timeSrc.label), q(r.readiness.timeSrc.variant)));
    drawLeft(p, mm.alt, colT3, c.x(), top + mm.pillH + 6, c.width(), mm.altH,
             q(r.readiness.capture));
  }

  // Age, at the right edge.
  {
    const QRectF c = cell(5);
    if (r.age.live) {
      drawRight(p, mm.age, colGreen, c.x(), cy - mm.ageH / 2, c.width(), mm.ageH, q(r.age.text));
    } else {
      // A node that isn't live shows its age text large with a sub line below, and the two are
      // centred as one block.
      const double top = cy - mm.ageCellH(true) / 2;
      drawRight(p, mm.bigDash, colT4, c.x(), top, c.width(), mm.bigDashH, q(r.age.text));
      drawRight(p, mm.ageSub, colT4, c.x(), top + mm.bigDashH + 2, c.width(), mm.ageSubH,
                q(r.age.sub));
    }
  }

  // The own row offers no cross. Other rows are identified by n.Pub rather than by position, so
  // hover and press stay with the node when rows change places.
  if (!self) {
    const target t{false, n.Pub};
    const bool hot = (hover_ && *hover_ == t) || (pressed_ && *pressed_ == t);
    const QRectF cr(x0 + cw - kCross, cy - kCross / 2, kCross, kCross);
    // Only a press gets the backing plate; hover just brightens the cross. The plate comes first
    // so the cross lies over it.
    if (pressed_ && *pressed_ == t) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 26));
      p.drawRoundedRect(cr, 6, 6);
    }
    p.setFont(mm.cross);
    p.setPen((hot ? colT1 : colT3).q());
    p.drawText(cr, Qt::AlignCenter, kCrossText);
  }
}

void meshNodeTable::paintEmpty(QPainter& p, double x0, double y, double w) const {
  const metrics& mm = m();
  const meshEmptyText e = emptyText();
  drawLeft(p, mm.title, colT1, x0, y, w, mm.titleTextH, q(e.title));
  double ty = y + mm.titleTextH + 6;
  // Lines are never wrapped narrower than 200: for w = 150 the breaks are still those of a 200
  // wide text.
  for (const QString& line : wrapToWidth(q(e.subtitle), QFontMetricsF(mm.emptySub), std::max(200.0, w))) {
    drawLeft(p, mm.emptySub, colT3, x0, ty, w, mm.emptySubH, line);
    ty += mm.emptySubH;
  }
}

void meshNodeTable::paintLegend(QPainter& p, double x0, double y) const {
  const metrics& mm = m();
  // Dots, texts and pill share one line as tall as the taller of legend text and pill, all centred
  // on cy.
  const double h = std::max(mm.legendH, mm.pillH);
  const double cy = y + h / 2;
  double x = x0;
  auto text = [&](const QString& s) {
    const double sw = metrics::w(mm.legend, s);
    drawLeft(p, mm.legend, colT3, x, y, sw + 1, h, s);
    x += sw + 18;
  };
  drawDot(p, colGreen, QPointF(x + 4.5, cy), 9);
  x += 9 + 7;
  text(QStringLiteral("Live = heard over LoRa now"));
  drawDot(p, colT4, QPointF(x + 4.5, cy), 9);
  x += 9 + 7;
  text(QStringLiteral("Cached = stored contact, offline (age —)"));
  // Built by the same meshPillChip as the readiness pills, so the sample keeps matching them if
  // their colours change.
  const meshChip pill = meshPillChip(QStringLiteral("uninit"), QStringLiteral("bad"));
  paintMeshChip(p, QPointF(x, cy - mm.pillH / 2), pill);
  x += meshChipSize(pill).width() + 7;
  text(QStringLiteral("time not yet trusted — capture unreliable"));
}

}  // namespace quibo::gui
