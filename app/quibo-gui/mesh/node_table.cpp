/*
 * Turns the mesh model into a flat list of painted items. refreshNow copies a snapshot, sorts its
 * nodes into the gateway's own and the others, and derives the counts and the empty text; relayout
 * then stacks items_ from top to bottom in body coordinates, and updateScrollBars fits the ranges
 * to the result. Row items hold indices into snap_.Nodes, so a new snapshot must be followed by
 * relayout before anything reads items_. Pressed, hovered and focused controls are kept by node id
 * and so survive that exchange. Removing a node ends in the same refresh.
 */
#include "quibo-gui/mesh/node_table.h"

// The table's model and layout: the snapshot it shows, its rows and their places.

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

// The timer keeps firing while the table is hidden, but then costs no more than setting the flag
// that showEvent reads.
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
    // The time is frozen together with the snapshot. Row heights depend on whether a node is
    // cached, so layout and cell texts must judge age by the same instant until the next refresh.
    now_ = ui_->mesh->clock().WallNanos();
  } else {
    snap_ = {};
    source_.clear();
  }
  // A failed USB scan leaves the status text at "searching…" while the gateway card shows the
  // scan's result; the empty state tells the same story as the card.
  scanEmpty_.reset();
  if (ui_->mesh && !ui_->mesh->paused.load()) {
    // The local shared_ptr keeps this scan alive while its result is read, even if another one is
    // stored meanwhile.
    if (std::shared_ptr<const sensormesh::GatewayScan> scan = ui_->mesh->lastScan.load()) {
      const MeshConnStatus s = meshScanState(*scan);
      if (scan->Outcome != sensormesh::ScanFound) scanEmpty_ = meshEmptyText{s.title, s.subtitle};
    }
  }
  // The same for the chosen transport: Bluetooth before its link starts.
  if (ui_->mesh && ui_->mesh->bleSelected.load() && source_.rfind("gateway BLE ", 0) != 0) {
    // Runs after the scan check on purpose: with Bluetooth chosen, this text replaces a USB scan
    // result set just above. The rfind at position 0 is a prefix test, so a status starting with
    // "gateway BLE " leaves the earlier choice alone.
    scanEmpty_ = meshBLEEmptyState(ui_->mesh->bleScanning.load());
  }
  self_ = -1;
  drifters_.clear();
  for (std::size_t i = 0; i < snap_.Nodes.size(); ++i) {
    // Without the check for an empty SelfID, a node with an empty Pub would be taken for the
    // gateway itself.
    if (!snap_.SelfID.empty() && snap_.Nodes[i].Pub == snap_.SelfID) {
      self_ = static_cast<int>(i);
    } else {
      drifters_.push_back(static_cast<int>(i));
    }
  }
  // Only the other nodes count. With three of them, heard 10 s ago, 121 s ago and never, this
  // gives live 1 and cached 2.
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
  // Must come before the checks below: they look nodes up through items_, which until here still
  // describes the previous snapshot.
  relayout();
  if (gone(pressed_)) pressed_.reset();
  if (gone(hover_)) hover_.reset();
  if (gone(focus_)) {
    const std::vector<target> ts = targets();
    // The last target is the bottom row, or the refresh control when no other node is left.
    focus_ = ts.empty() ? std::nullopt : std::optional<target>(ts.back());
  }
  viewport()->update();
}

// Zero without a model, 34 with a title but no rows, otherwise 33 plus the heading line. Layout,
// scrolling and hit-testing all subtract this same value, so they agree on where the body starts.
double meshNodeTable::headHeight() const {
  if (!hasModel_) return 0;
  const bool table = self_ >= 0 || !drifters_.empty();
  return table ? kTitleH + 11 + m().headingH : kTitleH + 12;
}

// Never narrower than the columns' minimum plus 28 for the gap and the cross; what exceeds the
// viewport becomes the horizontal scroll range.
double meshNodeTable::contentWidth() const {
  return std::max<double>(viewport()->width(), meshColsMinWidth() + kCrossGap + kCross);
}

double meshNodeTable::rowsWidth() const { return contentWidth() - kCrossGap - kCross; }

// Appends items with y only ever growing. hitTest does a binary search over items_ and depends on
// that order.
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
    // Index 2 is the telemetry column. Its width decides how the chips wrap and with that the row
    // height, which is why a resize needs a new layout.
    const double telemW = meshCols(static_cast<float>(rowsWidth()))[2].w;
    auto addRow = [&](kind k, int node) {
      // Each row is preceded by 7 + 1 + 7 = 15 pixels of gap, hairline and gap, so the first row
      // starts at y = 15.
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
  // Also taken when the gateway's own row is shown but no other node is known; the text then sits
  // beneath that row.
  if (drifters_.empty()) {
    const meshEmptyText e = emptyText();
    // Wraps to the viewport, not to the wider scrolled content, so the text can be read without
    // scrolling sideways. A viewport of 150 still wraps at 200.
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
  // Rounds the body up so its last partial pixel can be reached: a body of 500.4 in a visible
  // height of 300 gives a range of 0 to 201. A body that fits gives 0. Qt pulls the current value
  // back into a range that shrank.
  verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(std::ceil(bodyHeight_)) - visibleH));
  const int cw = static_cast<int>(std::ceil(contentWidth()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setRange(0, std::max(0, cw - viewport()->width()));
}

// The kind is tested first because the other items carry node -1, which must not be used as an
// index. The pointer returned leads into items_ and is valid only until the next relayout.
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
  // Uses the same width and the same chipLines as the row height in relayout, so the lines
  // reported match the space reserved.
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

// The key is read from the current snapshot, so the command has to go out before refreshNow
// replaces it; the item and node references are dead afterwards. Ignore is called even when the
// key is unknown or the node has no row.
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
    // The focus moves before the removal, since afterwards the node is gone and refreshNow would
    // send the focus to the last control. With rows A, B and C, removing B focuses C, removing C
    // focuses B, and removing a sole row focuses the refresh control.
    const std::vector<target> ts = targets();
    auto pos = std::find(ts.begin(), ts.end(), t);
    if (pos != ts.end() && pos + 1 != ts.end()) {
      focus_ = *(pos + 1);
    } else if (pos != ts.end() && pos != ts.begin()) {
      focus_ = *(pos - 1);
    }
  }
  removeNode(t.id);
  // Scrolls only now, because the positions of the remaining rows changed with the removal.
  if (focus_) ensureVisible(*focus_);
}

void meshNodeTable::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  // Lays out the existing snapshot again; no new data is fetched.
  relayout();
}

void meshNodeTable::showEvent(QShowEvent* e) {
  QAbstractScrollArea::showEvent(e);
  if (stale_) refreshNow();
}

// Repaints everything instead of shifting pixels, since the head stays in place while the body
// moves beneath it.
void meshNodeTable::scrollContentsBy(int, int) { viewport()->update(); }

QSize meshNodeTable::minimumSizeHint() const { return QSize(240, 120); }

QSize meshNodeTable::sizeHint() const {
  return QSize(static_cast<int>(meshColsNaturalWidth() + kCrossGap + kCross),
               static_cast<int>(headHeight() + std::min(bodyHeight_, 600.0)));
}

QWidget* meshNodeTablePanel(Ui& ui) {
  if (!ui.meshNodeTableView) ui.meshNodeTableView = new meshNodeTable(ui);
  return keptAlone(ui, ui.meshNodeTableView);
}

}  // namespace quibo::gui
