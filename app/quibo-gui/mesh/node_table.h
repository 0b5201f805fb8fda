#pragma once

// The node table above the mesh console: one painted scroller over the node model, updated in
// place once a second and on every refresh. The title bar and column headings stay put; the
// rows, the empty state and the legend scroll. Every row but the gateway's own ends in a "✕"
// that makes the radio forget the contact and hides the node for the rest of the run. GUI
// thread only.

#include <QAbstractScrollArea>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quibo-gui/mesh/node_cells.h"
#include "sensormesh/model.h"

namespace quibo::gui {

class Ui;

inline constexpr std::chrono::milliseconds kMeshTableTick{1000};

class meshNodeTable : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit meshNodeTable(Ui& ui, QWidget* parent = nullptr);

  // A fresh snapshot of the model, laid out in place; repaints what is on screen. Does nothing
  // while the table is not shown (it catches up when shown).
  void refresh();
  // The same whether shown or not (tests, benchmarks).
  void refreshNow();
  // The "✕" of a node: sends the remove-contact command when the key is known, then hides it.
  void removeNode(const std::string& id);

  // What is shown, for tests: everything but pixels.
  bool titleShown() const { return hasModel_; }
  bool hasSelfRow() const { return self_ >= 0; }
  std::vector<std::string> rowIds() const;  // the other nodes, in the model's order
  std::optional<meshRowCells> cellsOf(const std::string& id) const;
  meshCounts counts() const { return counts_; }
  bool polling() const { return polling_; }
  std::optional<meshEmptyText> emptyState() const;
  // The telemetry chips' values of a node's row, line by line as drawn.
  std::vector<std::vector<std::string>> telemetryLines(const std::string& id) const;
  // Where the fixed title and headings end and the scrolled body begins (viewport pixels).
  double headBottom() const { return headHeight(); }
  bool legendShown() const;
  // In viewport coordinates; empty when the node has no row.
  QRect crossRect(const std::string& id) const;
  QRect refreshRect() const;
  // The keyboard's target: "" for the refresh control, a node id for its "✕"; none: nullopt.
  std::optional<std::string> focusTarget() const;
  QTimer* ticker() const { return tick_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  enum class kind { hairline, selfRow, row, empty, legend };
  struct item {
    kind k;
    double y = 0, h = 0;  // in body coordinates (below the fixed head)
    int node = -1;        // index into snap_.Nodes for rows
  };
  // A control under the pointer or the keyboard: the refresh control or one node's "✕".
  struct target {
    bool refresh = false;
    std::string id;
    bool operator==(const target&) const = default;
  };

  meshEmptyText emptyText() const { return scanEmpty_ ? *scanEmpty_ : meshEmptyState(source_); }
  void relayout();
  void updateScrollBars();
  double headHeight() const;
  double bodyTop() const { return headHeight(); }
  double contentWidth() const;
  double rowsWidth() const;  // the six columns' width (the "✕" sits right of it)
  const item* itemOfNode(const std::string& id) const;
  std::optional<target> hitTest(QPoint viewportPos) const;
  QRectF targetRect(const target& t) const;
  std::vector<target> targets() const;
  void activate(target t);  // by value: callers pass focus_, which it moves
  void moveFocus(int step);
  void ensureVisible(const target& t);

  void paintTitle(QPainter& p, double x0, double w) const;
  void paintHeader(QPainter& p, double x0, double y) const;
  void paintRow(QPainter& p, const item& it, double x0, double y) const;
  void paintEmpty(QPainter& p, double x0, double y, double w) const;
  void paintLegend(QPainter& p, double x0, double y) const;

  Ui* ui_;
  QTimer* tick_;
  sensormesh::ModelSnapshot snap_;
  std::string source_;
  std::optional<meshEmptyText> scanEmpty_;  // a failed scan's result, shown as the empty state
  std::int64_t now_ = 0;
  bool hasModel_ = false;
  int self_ = -1;             // index of the gateway's own node, or -1
  std::vector<int> drifters_;  // indices of the others
  meshCounts counts_;
  bool polling_ = false;
  std::vector<item> items_;
  double bodyHeight_ = 0;
  bool stale_ = true;  // a refresh was skipped while hidden

  std::optional<target> pressed_;
  std::optional<target> hover_;
  std::optional<target> focus_;
  bool keyboardFocus_ = false;
};

// The table, made on the first call, in a kept box for the column being built.
QWidget* meshNodeTablePanel(Ui& ui);

}  // namespace quibo::gui
