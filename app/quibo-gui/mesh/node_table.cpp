#include "quibo-gui/mesh/node_table.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "quibo-gui/mesh/colours.h"
#include "quibo-gui/widgets.h"
#include "quibo-gui/mesh/glyph_paint.h"
#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/pills.h"
#include "quibo-gui/palette.h"
#include "quibo-gui/textwrap.h"
#include "quibo-gui/ui.h"
#include "sensormesh/commands.h"

namespace quibo::gui {

namespace {

constexpr double kTitleH = 22;
constexpr double kCross = 22;
constexpr double kCrossGap = 6;  // between the columns and the "✕"
constexpr double kRowGap = 7;
constexpr double kRowPad = 4;    // above and below a row's cells
constexpr double kChipGap = 9;      // between telemetry chips on a line
constexpr double kChipLineGap = 4;  // between lines of telemetry chips
constexpr double kDotSlot = 19;  // the live dot with its ring
constexpr double kBattW = 44, kBattH = 10;

const QString kCrossText = QStringLiteral("✕");

QString q(const std::string& s) { return QString::fromStdString(s); }

// Fonts and line heights, measured once.
struct metrics {
  QFont name = textFont(true, 13);
  QFont id = monoFont(10);
  QFont pos = monoFont(11.5);
  QFont alt = monoFont(10.5);
  QFont small = textFont(false, 8.5);
  QFont warn = textFont(false, 11.5);
  QFont telem = monoFont(11);
  QFont plain11 = textFont(false, 11);
  QFont age = monoFont(12);
  QFont bigDash = textFont(false, 15);
  QFont ageSub = textFont(false, 9);
  QFont heading = textFont(false, 9.5);
  QFont subHeading = monoFont(8.5);
  QFont title = textFont(true, 13);
  QFont count = monoFont(12);
  QFont countWord = textFont(false, 12);
  QFont polling = textFont(false, 10);
  QFont legend = textFont(false, 10.5);
  QFont emptySub = textFont(false, 12);
  QFont cross = textFont(false, 13);

  static double h(const QFont& f) { return QFontMetricsF(f).height(); }
  static double w(const QFont& f, const QString& s) { return QFontMetricsF(f).horizontalAdvance(s); }

  double nameH = h(name), idH = h(id), posH = h(pos), altH = h(alt), smallH = h(small);
  double warnH = h(warn), telemH = h(telem), plain11H = h(plain11), ageH = h(age);
  double bigDashH = h(bigDash), ageSubH = h(ageSub), headingH = std::max(h(heading), h(subHeading));
  double legendH = h(legend), emptySubH = h(emptySub), titleTextH = h(title);
  double badgeH = meshChipSize(meshBadgeChip(QStringLiteral("Live"), true)).height();
  double pillH = meshChipSize(meshPillChip(QStringLiteral("3D"), QStringLiteral("ok"))).height();

  double nodeCellH() const { return std::max(nameH, idH) + 4 + badgeH; }
  double positionH(const sensormesh::Node& n, bool self, bool cached) const {
    const bool shown = self ? (n.HasPos && n.FixValid) : n.HasPos;
    if (!shown) return self ? warnH : std::max(11.0, warnH);
    double y = posH * 2 + 2;
    if (n.HasAlt) y += 2 + altH;
    if (!self && cached) y += 2 + smallH;
    return y;
  }
  double batteryH(const sensormesh::Node& n) const {
    return n.HasBatt && n.BatteryMV != 0 ? kBattH + 4 + altH : plain11H;
  }
  double readinessH() const { return pillH + 6 + altH; }
  double ageCellH(bool cached) const { return cached ? bigDashH + 2 + ageSubH : ageH; }
  double chipLineH() const { return std::max(12.0, telemH); }
  double chipW(const meshChipText& c) const { return 12 + 5 + w(telem, QString::fromStdString(c.value)); }
  // The telemetry chips on lines no wider than width, whole chips only (a chip wider than the
  // cell has a line of its own); the indices of each line's chips.
  std::vector<std::vector<std::size_t>> chipLines(const std::vector<meshChipText>& chips, double width) const {
    std::vector<std::vector<std::size_t>> lines;
    double x = 0;
    for (std::size_t i = 0; i < chips.size(); ++i) {
      const double cw = chipW(chips[i]);
      if (lines.empty() || (x > 0 && x + kChipGap + cw > width)) {
        lines.emplace_back();
        x = 0;
      } else if (x > 0) {
        x += kChipGap;
      }
      lines.back().push_back(i);
      x += cw;
    }
    return lines;
  }
  double telemetryH(const sensormesh::Node& n, double width) const {
    const std::size_t lines = std::max<std::size_t>(1, chipLines(meshCellTelemetry(n), width).size());
    return static_cast<double>(lines) * chipLineH() + static_cast<double>(lines - 1) * kChipLineGap;
  }
  double rowH(const sensormesh::Node& n, bool self, bool cached, double telemWidth) const {
    double h = std::max({nodeCellH(), positionH(n, self, cached), telemetryH(n, telemWidth),
                         batteryH(n), readinessH(), ageCellH(cached), kCross});
    return h + 2 * kRowPad;
  }
};

const metrics& m() {
  static const metrics mm;
  return mm;
}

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

void drawDot(QPainter& p, const Rgba& c, QPointF centre, double d) {
  p.setPen(Qt::NoPen);
  p.setBrush(c.q());
  p.drawEllipse(QRectF(centre.x() - d / 2, centre.y() - d / 2, d, d));
}

void drawRingDot(QPainter& p, const Rgba& c, QPointF centre, double d) {
  drawDot(p, c.withAlpha(51), centre, d + 10);
  drawDot(p, c, centre, d);
}

void drawBattery(QPainter& p, double x, double y, double level, const Rgba& c) {
  p.setPen(QPen(colLine2.q(), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(x + 0.5, y + 0.5, kBattW - 1, kBattH - 1), 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(c.q());
  const double l = std::clamp(level, 0.06, 1.0);
  p.drawRoundedRect(QRectF(x + 2, y + 2, 40 * l, kBattH - 4), 1, 1);
  p.setBrush(colLine2.q());
  p.drawRoundedRect(QRectF(x + kBattW + 1, y + (kBattH - 4) / 2, 2, 4), 1, 1);
}

}  // namespace

meshNodeTable::meshNodeTable(Ui& ui, QWidget* parent)
    : QAbstractScrollArea(parent), ui_(&ui), tick_(new QTimer(this)) {
  setObjectName(QStringLiteral("meshNodeTable"));
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  viewport()->setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  verticalScrollBar()->setSingleStep(24);
  horizontalScrollBar()->setSingleStep(24);
  tick_->setObjectName(QStringLiteral("meshNodeTableTick"));
  tick_->setInterval(kMeshTableTick);
  connect(tick_, &QTimer::timeout, this, [this] { refresh(); });
  tick_->start();
  refreshNow();
}

void meshNodeTable::refresh() {
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  refreshNow();
}

void meshNodeTable::refreshNow() {
  stale_ = false;
  sensormesh::Model* model = ui_->mesh ? ui_->mesh->model.load() : nullptr;
  hasModel_ = model != nullptr;
  if (model) {
    snap_ = model->Snapshot();
    source_ = model->SourceStr();
    now_ = ui_->mesh->clock().WallNanos();
  } else {
    snap_ = {};
    source_.clear();
  }
  // A failed USB scan leaves the status text at "searching…" while the gateway card shows the
  // scan's result; the empty state tells the same story as the card.
  scanEmpty_.reset();
  if (ui_->mesh && !ui_->mesh->paused.load()) {
    if (std::shared_ptr<const sensormesh::GatewayScan> scan = ui_->mesh->lastScan.load()) {
      const MeshConnStatus s = meshScanState(*scan);
      if (scan->Outcome != sensormesh::ScanFound) scanEmpty_ = meshEmptyText{s.title, s.subtitle};
    }
  }
  self_ = -1;
  drifters_.clear();
  for (std::size_t i = 0; i < snap_.Nodes.size(); ++i) {
    if (!snap_.SelfID.empty() && snap_.Nodes[i].Pub == snap_.SelfID) {
      self_ = static_cast<int>(i);
    } else {
      drifters_.push_back(static_cast<int>(i));
    }
  }
  counts_ = {};
  for (int i : drifters_) {
    if (isCached(snap_.Nodes[static_cast<std::size_t>(i)], now_)) {
      ++counts_.cached;
    } else {
      ++counts_.live;
    }
  }
  polling_ = meshSrcConnected(source_) && counts_.live > 0;
  // A control whose node went away loses the press and the keyboard.
  auto gone = [this](const std::optional<target>& t) {
    return t && !t->refresh && !itemOfNode(t->id);
  };
  relayout();
  if (gone(pressed_)) pressed_.reset();
  if (gone(hover_)) hover_.reset();
  if (gone(focus_)) {
    const std::vector<target> ts = targets();
    focus_ = ts.empty() ? std::nullopt : std::optional<target>(ts.back());
  }
  viewport()->update();
}

double meshNodeTable::headHeight() const {
  if (!hasModel_) return 0;
  const bool table = self_ >= 0 || !drifters_.empty();
  return table ? kTitleH + 11 + m().headingH : kTitleH + 12;
}

double meshNodeTable::contentWidth() const {
  return std::max<double>(viewport()->width(), meshColsMinWidth() + kCrossGap + kCross);
}

double meshNodeTable::rowsWidth() const { return contentWidth() - kCrossGap - kCross; }

void meshNodeTable::relayout() {
  items_.clear();
  double y = 0;
  if (!hasModel_) {
    bodyHeight_ = 0;
    updateScrollBars();
    return;
  }
  const metrics& mm = m();
  const bool table = self_ >= 0 || !drifters_.empty();
  if (table) {
    const double telemW = meshCols(static_cast<float>(rowsWidth()))[2].w;
    auto addRow = [&](kind k, int node) {
      y += kRowGap;
      items_.push_back({kind::hairline, y, 1, -1});
      y += 1 + kRowGap;
      const sensormesh::Node& n = snap_.Nodes[static_cast<std::size_t>(node)];
      const double h = mm.rowH(n, k == kind::selfRow, isCached(n, now_), telemW);
      items_.push_back({k, y, h, node});
      y += h;
    };
    if (self_ >= 0) addRow(kind::selfRow, self_);
    for (int i : drifters_) addRow(kind::row, i);
    y += 11;
    items_.push_back({kind::hairline, y, 1, -1});
    y += 1 + 11;
  }
  if (drifters_.empty()) {
    const meshEmptyText e = emptyText();
    const QStringList lines = wrapToWidth(q(e.subtitle), QFontMetricsF(mm.emptySub),
                                          std::max(200.0, viewport()->width() - 8.0));
    const double h = mm.titleTextH + 6 + mm.emptySubH * std::max<qsizetype>(1, lines.size());
    items_.push_back({kind::empty, y, h, -1});
    y += h;
    if (table) y += 11;
  }
  if (table) {
    items_.push_back({kind::legend, y, std::max(mm.legendH, mm.pillH), -1});
    y += std::max(mm.legendH, mm.pillH);
  }
  bodyHeight_ = y + 8;
  updateScrollBars();
}

void meshNodeTable::updateScrollBars() {
  const int visibleH = std::max(0, viewport()->height() - static_cast<int>(headHeight()));
  verticalScrollBar()->setPageStep(visibleH);
  verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(std::ceil(bodyHeight_)) - visibleH));
  const int cw = static_cast<int>(std::ceil(contentWidth()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setRange(0, std::max(0, cw - viewport()->width()));
}

const meshNodeTable::item* meshNodeTable::itemOfNode(const std::string& id) const {
  for (const item& it : items_) {
    if ((it.k == kind::row || it.k == kind::selfRow) &&
        snap_.Nodes[static_cast<std::size_t>(it.node)].Pub == id) {
      return &it;
    }
  }
  return nullptr;
}

std::vector<std::string> meshNodeTable::rowIds() const {
  std::vector<std::string> out;
  for (int i : drifters_) out.push_back(snap_.Nodes[static_cast<std::size_t>(i)].Pub);
  return out;
}

std::optional<meshRowCells> meshNodeTable::cellsOf(const std::string& id) const {
  const item* it = itemOfNode(id);
  if (!it) return std::nullopt;
  return meshRow(snap_.Nodes[static_cast<std::size_t>(it->node)], it->k == kind::selfRow, now_);
}

std::vector<std::vector<std::string>> meshNodeTable::telemetryLines(const std::string& id) const {
  std::vector<std::vector<std::string>> out;
  const item* it = itemOfNode(id);
  if (!it) return out;
  const std::vector<meshChipText> chips =
      meshCellTelemetry(snap_.Nodes[static_cast<std::size_t>(it->node)]);
  const double w = meshCols(static_cast<float>(rowsWidth()))[2].w;
  for (const auto& line : m().chipLines(chips, w)) {
    out.emplace_back();
    for (std::size_t i : line) out.back().push_back(chips[i].value);
  }
  return out;
}

std::optional<meshEmptyText> meshNodeTable::emptyState() const {
  for (const item& it : items_) {
    if (it.k == kind::empty) return emptyText();
  }
  return std::nullopt;
}

bool meshNodeTable::legendShown() const {
  return std::any_of(items_.begin(), items_.end(), [](const item& it) { return it.k == kind::legend; });
}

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

std::optional<std::string> meshNodeTable::focusTarget() const {
  if (!focus_ || !hasFocus()) return std::nullopt;
  return focus_->refresh ? std::string() : focus_->id;
}

std::optional<meshNodeTable::target> meshNodeTable::hitTest(QPoint pos) const {
  const QPointF pt(pos);
  if (targetRect(target{true, {}}).contains(pt)) return target{true, {}};
  // Rows under the fixed head are hidden there.
  if (pt.y() < headHeight()) return std::nullopt;
  const double by = pt.y() - bodyTop() + verticalScrollBar()->value();
  auto it = std::lower_bound(items_.begin(), items_.end(), by,
                             [](const item& i, double y) { return i.y + i.h < y; });
  if (it == items_.end() || it->k != kind::row) return std::nullopt;
  target t{false, snap_.Nodes[static_cast<std::size_t>(it->node)].Pub};
  if (targetRect(t).contains(pt)) return t;
  return std::nullopt;
}

std::vector<meshNodeTable::target> meshNodeTable::targets() const {
  std::vector<target> out;
  if (!hasModel_) return out;
  out.push_back(target{true, {}});
  for (int i : drifters_) out.push_back(target{false, snap_.Nodes[static_cast<std::size_t>(i)].Pub});
  return out;
}

void meshNodeTable::removeNode(const std::string& id) {
  sensormesh::Model* model = ui_->mesh ? ui_->mesh->model.load() : nullptr;
  if (!model) return;
  const item* it = itemOfNode(id);
  if (it && it->k == kind::row) {
    const sensormesh::Node& n = snap_.Nodes[static_cast<std::size_t>(it->node)];
    // A full queue drops the command; the node is hidden all the same.
    if (n.HasKey) (void)sensormesh::Send(sensormesh::CmdRemoveContact(n.PubKey));
  }
  model->Ignore(id);
  refreshNow();
}

void meshNodeTable::activate(target t) {
  if (t.refresh) {
    refreshNow();
    return;
  }
  // The keyboard moves on to the row that takes the removed one's place.
  if (focus_ && *focus_ == t) {
    const std::vector<target> ts = targets();
    auto pos = std::find(ts.begin(), ts.end(), t);
    if (pos != ts.end() && pos + 1 != ts.end()) {
      focus_ = *(pos + 1);
    } else if (pos != ts.end() && pos != ts.begin()) {
      focus_ = *(pos - 1);
    }
  }
  removeNode(t.id);
  if (focus_) ensureVisible(*focus_);
}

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
  std::ptrdiff_t i = pos == ts.end() ? (step > 0 ? 0 : static_cast<std::ptrdiff_t>(ts.size()) - 1)
                                     : (pos - ts.begin()) + step;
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
  if (e->reason() == Qt::BacktabFocusReason) {
    focus_ = ts.back();
  } else if (e->reason() == Qt::TabFocusReason || !focus_) {
    focus_ = ts.front();
  }
  keyboardFocus_ = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason;
  if (focus_) ensureVisible(*focus_);
  viewport()->update();
}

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
  if (was && hitTest(e->position().toPoint()) == was) activate(*was);
}

void meshNodeTable::mouseMoveEvent(QMouseEvent* e) {
  const std::optional<target> h = hitTest(e->position().toPoint());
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

void meshNodeTable::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  relayout();
}

void meshNodeTable::showEvent(QShowEvent* e) {
  QAbstractScrollArea::showEvent(e);
  if (stale_) refreshNow();
}

void meshNodeTable::scrollContentsBy(int, int) { viewport()->update(); }

QSize meshNodeTable::minimumSizeHint() const { return QSize(240, 120); }

QSize meshNodeTable::sizeHint() const {
  return QSize(static_cast<int>(meshColsMinWidth() + kCrossGap + kCross),
               static_cast<int>(headHeight() + std::min(bodyHeight_, 600.0)));
}

// ---- painting ----

void meshNodeTable::paintEvent(QPaintEvent* e) {
  if (!hasModel_) return;
  QPainter p(viewport());
  p.setRenderHint(QPainter::Antialiasing);
  const double x0 = -horizontalScrollBar()->value();
  const double head = headHeight();
  const double top = bodyTop() - verticalScrollBar()->value();
  const QRectF dirty(e->rect());

  // The body under the head, only what is on screen.
  p.save();
  p.setClipRect(QRectF(0, head, viewport()->width(), std::max(0.0, viewport()->height() - head)));
  const double fromY = std::max(dirty.top(), head) - top;
  const double toY = dirty.bottom() - top;
  auto it = std::lower_bound(items_.begin(), items_.end(), fromY,
                             [](const item& i, double y) { return i.y + i.h < y; });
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
        paintEmpty(p, x0, y, viewport()->width() - 8.0);
        break;
      case kind::legend:
        paintLegend(p, x0, y);
        break;
    }
  }
  p.restore();

  if (dirty.top() < head) {
    paintTitle(p, x0, contentWidth());
    if (self_ >= 0 || !drifters_.empty()) paintHeader(p, x0, kTitleH + 11);
  }

  if (focus_ && hasFocus() && keyboardFocus_) {
    const QRectF r = targetRect(*focus_);
    if (!r.isEmpty() && (focus_->refresh || r.top() >= head)) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(colOlive.q(), 2));
      p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 7, 7);
    }
  }
}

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
    x += 12 - 5;
  }
  if (polling_) {
    drawDot(p, colGreen, QPointF(x + 3, kTitleH / 2), 6);
    x += 6 + 6;
    drawLeft(p, mm.polling, colGreen, x, 0, metrics::w(mm.polling, QStringLiteral("POLLING MESH")) + 1,
             kTitleH, QStringLiteral("POLLING MESH"));
  }
  const target r{true, {}};
  const bool hot = (hover_ && *hover_ == r) || (pressed_ && *pressed_ == r);
  paintMeshGlyph(p, QRectF(x0 + w - kCross, 0, kCross, kCross), QStringLiteral("refresh"),
                 (hot ? colT1 : colT3).q(), 14);
}

void meshNodeTable::paintHeader(QPainter& p, double x0, double y) const {
  const metrics& mm = m();
  const std::array<meshColSpan, 6> cols = meshCols(static_cast<float>(rowsWidth()));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const meshColumn& c = kMeshColumns[i];
    const QString label = QString::fromUtf8(c.heading).toUpper();
    const double cx = x0 + cols[i].x;
    if (i + 1 == cols.size()) {
      drawRight(p, mm.heading, colT4, cx, y, cols[i].w, mm.headingH, label);
      continue;
    }
    const double lw = metrics::w(mm.heading, label);
    drawLeft(p, mm.heading, colT4, cx, y, std::min<double>(lw + 1, cols[i].w), mm.headingH, label);
    if (c.sub) {
      drawLeft(p, mm.subHeading, colT4, cx + lw + 6, y, cols[i].w - lw - 6, mm.headingH,
               QString::fromUtf8(c.sub));
    }
  }
}

void meshNodeTable::paintRow(QPainter& p, const item& it, double x0, double y) const {
  const metrics& mm = m();
  const sensormesh::Node& n = snap_.Nodes[static_cast<std::size_t>(it.node)];
  const bool self = it.k == kind::selfRow;
  const meshRowCells r = meshRow(n, self, now_);
  const double cw = contentWidth();
  if (self) {
    p.fillRect(QRectF(x0, y, cw, it.h), colOlive.withAlpha(22).q());
  } else if (r.cached) {
    p.fillRect(QRectF(x0, y, cw, it.h), QColor(0, 0, 0, 46));
  }
  const std::array<meshColSpan, 6> cols = meshCols(static_cast<float>(rowsWidth()));
  const double cy = y + it.h / 2;  // cells are centred on the row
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
    double ty = cy - mm.nodeCellH() / 2;
    const QString name = q(r.node.name);
    const double nw = metrics::w(mm.name, name);
    drawLeft(p, mm.name, r.node.live ? colT1 : colT3, tx, ty, nw + 1, line1, name);
    drawLeft(p, mm.id, colT4, tx + nw + 7, ty, c.right() - (tx + nw + 7), line1, q(r.node.id));
    ty += line1 + 4;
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
    double ty = cy - mm.positionH(n, self, r.cached) / 2;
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
      const double top = cy - mm.ageCellH(true) / 2;
      drawRight(p, mm.bigDash, colT4, c.x(), top, c.width(), mm.bigDashH, q(r.age.text));
      drawRight(p, mm.ageSub, colT4, c.x(), top + mm.bigDashH + 2, c.width(), mm.ageSubH,
                q(r.age.sub));
    }
  }

  if (!self) {
    const target t{false, n.Pub};
    const bool hot = (hover_ && *hover_ == t) || (pressed_ && *pressed_ == t);
    const QRectF cr(x0 + cw - kCross, cy - kCross / 2, kCross, kCross);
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
  for (const QString& line : wrapToWidth(q(e.subtitle), QFontMetricsF(mm.emptySub), std::max(200.0, w))) {
    drawLeft(p, mm.emptySub, colT3, x0, ty, w, mm.emptySubH, line);
    ty += mm.emptySubH;
  }
}

void meshNodeTable::paintLegend(QPainter& p, double x0, double y) const {
  const metrics& mm = m();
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
  const meshChip pill = meshPillChip(QStringLiteral("uninit"), QStringLiteral("bad"));
  paintMeshChip(p, QPointF(x, cy - mm.pillH / 2), pill);
  x += meshChipSize(pill).width() + 7;
  text(QStringLiteral("time not yet trusted — capture unreliable"));
}

QWidget* meshNodeTablePanel(Ui& ui) {
  if (!ui.meshNodeTableView) ui.meshNodeTableView = new meshNodeTable(ui);
  return keptAlone(ui, ui.meshNodeTableView);
}

}  // namespace quibo::gui
