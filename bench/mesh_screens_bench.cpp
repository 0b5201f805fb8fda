// The node table's once-a-second refresh at 500 nodes (the gateway and 499 others, full
// telemetry, every second one last heard 10 minutes ago): snapshot, update and render of the
// visible 1100 x 600 area.
//   BM_NodeTableRefreshPainted: the table as the program has it, one painted widget updated in
//     place.
//   BM_NodeTableRefreshWidgetTree (baseline): the view built anew from child widgets each
//     refresh (a row widget per node, a widget per cell and text), the old one deleted, laid
//     out and rendered over the same area.
// Compare the two real times; qobjects_growth is the change in objects under the table's window
// over the run (flat is 0).
#include <benchmark/benchmark.h>

#include "gui_bench_app.h"

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <memory>

#include "base/clock.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/node_cells.h"
#include "quibo-gui/mesh/node_table.h"
#include "quibo-gui/mesh/pills.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"
#include "sensormesh/codec.h"
#include "support/mesh_frames.h"

namespace {

using namespace quibo;
using namespace quibo::gui;
namespace mf = quibo::testsupport::meshframes;

// Two benchmarks share meshWorld, which fills a node model once from encoded frames; after that
// only its fake clock moves, one second per iteration. The painted run calls refreshNow on one
// long-lived table, while the baseline goes through literalView, literalRow and box to build a new
// widget tree that a host swaps in. Each run renders into an image of kW x kH and compares the
// QObjects under its window before and after, so objects that pile up across refreshes show as
// growth.
constexpr int kW = 1100, kH = 600;

// A window state whose node model holds the gateway and 499 others.
struct meshWorld {
  // Declared first and so destroyed last: the mesh options hold its address, and it has to outlive
  // ui.
  FakeClock clock;
  std::unique_ptr<QMainWindow> win;
  std::unique_ptr<Ui> ui;
  sensormesh::Model* model = nullptr;

  meshWorld() {
    bench::EnsureGuiApp();
    win = std::make_unique<QMainWindow>();
    ui = std::make_unique<Ui>(qobject_cast<QApplication*>(QCoreApplication::instance()), win.get());
    MeshOptions o;
    // The address is passed, so advancing this clock later moves the time the installed mesh code
    // was given.
    o.clock = &clock;
    installMeshHooks(*ui, std::move(o));
    ensureMeshModel(*ui);
    model = ui->mesh->model.load();
    mf::SelfInfoSpec self;
    self.key = mf::KeyOf(0, 0, 1);
    ingest(mf::SelfInfo(self));
    for (int i = 0; i < 499; ++i) {
      // i >> 8 is 0 or 1 here, which keeps keys distinct past 255: i = 300 gives 0x11 and 44,
      // while i = 44 gives 0x10 and 44.
      const mf::Key k = mf::KeyOf(0x10 + static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 7);
      ingest(mf::Contact({k, 4, "buoy-" + std::to_string(i), 0, 0, 0x8A}));
      // The voltage argument cycles through 340 to 419 and every third node passes false to
      // LppFix, so the rows differ in content and in the branches they take.
      ingest(mf::Telemetry(
          k, mf::Cat({mf::LppTemp(18.4), mf::LppHum(71), mf::LppPress(1009.3),
                      mf::LppVolt(static_cast<std::uint16_t>(340 + i % 80)),
                      mf::LppGPSHP(54.3219876, -3.0412345), mf::LppFix(i % 3 != 0, 2),
                      mf::LppTime(1'700'000'000u + static_cast<std::uint32_t>(i)),
                      mf::LppU16(121, 12), mf::LppU16(139, 850), mf::LppU16(144, 64)})));
      // Every second node was last heard 10 minutes before the rest.
      if (i % 2 == 0) clock.Advance(std::chrono::seconds(600 / 250));
    }
    clock.Advance(std::chrono::seconds(1));
  }
  ~meshWorld() {
    // Mesh tasks are stopped while the Ui they were started with still exists; the window and then
    // the Ui go after that.
    stopMeshTasks(*ui);
    win.reset();
    ui.reset();
    sensormesh::SetLogger(nullptr);
  }
  // Frames are stamped with the fake clock's time, so a node's age depends on how far the clock
  // moved after its frame went in.
  void ingest(const Bytes& payload) { model->Ingest(sensormesh::DecodeFrame(payload, clock.WallNanos())); }
};

// findChildren searches recursively, so this counts all descendants and leaves out o itself.
int objectsUnder(QObject* o) { return static_cast<int>(o->findChildren<QObject*>().size()); }

void BM_NodeTableRefreshPainted(benchmark::State& st) {
  meshWorld w;
  QWidget window;
  window.resize(kW, kH);
  // The window owns the table. Being declared after w, it is destroyed first, so the table goes
  // while its Ui is still alive.
  auto* table = new meshNodeTable(*w.ui, &window);
  table->setGeometry(0, 0, kW, kH);
  table->ticker()->stop();  // the benchmark is the tick
  window.show();
  // Delivers the events that show() queued, so that first-show work falls outside the timed loop
  // and the object count below.
  QCoreApplication::processEvents();
  QImage frame(kW, kH, QImage::Format_ARGB32_Premultiplied);
  const int before = objectsUnder(&window);
  for (auto _ : st) {
    // One second per iteration, as between real ticks, so each refresh sees a new time and not a
    // repeat of the last one.
    w.clock.Advance(std::chrono::seconds(1));
    table->refreshNow();
    table->render(&frame);
  }
  st.counters["rows"] = static_cast<double>(table->rowIds().size());
  st.counters["qobjects_growth"] = objectsUnder(&window) - before;
}
BENCHMARK(BM_NodeTableRefreshPainted)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the baseline: a widget per row, cell and text, built anew each refresh ----

// Children side by side at the node table's column widths.
class colsLayout : public kitLayout {
 public:
  QSize minimumSize() const override {
    // The width is the columns' fixed minimum; only the height follows the items, as the tallest
    // one's minimum.
    int h = 0;
    for (const QLayoutItem* item : items_) h = std::max(h, item->minimumSize().height());
    return QSize(static_cast<int>(meshColsMinWidth()), h);
  }
  void setGeometry(const QRect& r) override {
    QLayout::setGeometry(r);
    const auto cols = meshCols(static_cast<float>(r.width()));
    // Bounded by the six columns as well as by the item count, so a shorter row fills the leading
    // columns only. Positions and widths are truncated to whole pixels.
    for (int i = 0; i < items_.size() && i < 6; ++i) {
      items_[i]->setGeometry(QRect(r.x() + static_cast<int>(cols[static_cast<std::size_t>(i)].x),
                                   r.y(), static_cast<int>(cols[static_cast<std::size_t>(i)].w),
                                   r.height()));
    }
  }
};

// The new widget has no parent and takes ownership of the layout and children. Since the layout is
// already installed, callers may pass an empty list, keep the layout pointer and add widgets
// later; those become children of the box too.
QWidget* box(QLayout* l, std::initializer_list<QWidget*> children) {
  auto* w = new QWidget;
  w->setLayout(l);
  for (QWidget* c : children) l->addWidget(c);
  return w;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Takes its text and states from meshRow and turns them into widgets. How many widgets a row has
// depends on the node: badges, position lines, telemetry chips and the cross are added only where
// they apply.
QWidget* literalRow(const sensormesh::Node& n, bool self, std::int64_t now) {
  const meshRowCells r = meshRow(n, self, now);
  const QColor nameCol = (r.node.live ? colT1 : colT3).q();
  QWidget* line1 = box(new hCenterLayout(7), {txt(q(r.node.name), nameCol, true, 13),
                                              monoTxt(q(r.node.id), colT4.q(), 10)});
  auto* line2l = new hCenterLayout(4);
  QWidget* line2 = box(line2l, {});
  if (r.node.repeater) line2l->addWidget(meshKindBadge(QStringLiteral("Repeater")));
  if (r.node.self) line2l->addWidget(meshLocalBadge(QStringLiteral("This gateway")));
  line2l->addWidget(meshBadge(q(r.node.status), r.node.live));
  QWidget* node = box(new hCenterLayout(11), {r.node.live ? dotWithRing(colGreen.q(), 9) : dot(colT4.q(), 9),
                                              box(new tightVBox(4), {line1, line2})});
  auto* posl = new tightVBox(2);
  QWidget* pos = box(posl, {});
  // The order decides: a missing fix wins over the dash, and coordinates appear only when neither
  // is set. The altitude and LAST KNOWN lines are optional additions to the coordinates.
  if (r.position.noFix) {
    posl->addWidget(box(new hCenterLayout(6), {glyph(QStringLiteral("warn"), colDanger.q(), 11),
                                               txt(QStringLiteral("no GPS fix"), colDanger.q(), false, 11.5)}));
  } else if (r.position.dash) {
    posl->addWidget(txt(QStringLiteral("—"), colT3.q(), false, 11.5));
  } else {
    for (const std::string& l : r.position.lines) posl->addWidget(monoTxt(q(l), colT1.q(), 11.5));
    if (!r.position.altitude.empty()) posl->addWidget(monoTxt(q(r.position.altitude), colT3.q(), 10.5));
    if (r.position.lastKnown) posl->addWidget(txt(QStringLiteral("LAST KNOWN"), colT4.q(), false, 8.5));
  }
  auto* telel = new hCenterLayout(9);
  QWidget* tele = box(telel, {});
  for (const meshChipText& c : r.telemetry) {
    telel->addWidget(box(new hCenterLayout(5), {glyph(q(c.icon), colT4.q(), 12),
                                                monoTxt(q(c.value), colT1.q(), 11)}));
  }
  QWidget* batt = r.battery.glyph
                      ? box(new tightVBox(4), {fixed(roundedRect(colSage.q(), colLine2.q(), 2, 1), 44, 10),
                                               monoTxt(q(r.battery.text), colT2.q(), 10.5)})
                      : txt(q(r.battery.text), colT3.q(), false, 11);
  QWidget* ready = box(new tightVBox(6),
                       {box(new hCenterLayout(5), {meshPill(q(r.readiness.fix.label), q(r.readiness.fix.variant)),
                                                   meshPill(q(r.readiness.timeSrc.label), q(r.readiness.timeSrc.variant))}),
                        monoTxt(q(r.readiness.capture), colT3.q(), 10.5)});
  // A live age is a single text, any other a box with two, so the object count of a view also
  // depends on how many nodes are live.
  QWidget* age = r.age.live ? monoTxt(q(r.age.text), colGreen.q(), 12)
                            : box(new tightVBox(2), {txt(q(r.age.text), colT4.q(), false, 15),
                                                     txt(q(r.age.sub), colT4.q(), false, 9)});
  QWidget* cells = box(new colsLayout, {node, pos, tele, batt, ready, age});
  QWidget* row = cells;
  if (!self) {
    // The handler is empty: the cross is there for its share of building, layout and painting, and
    // tapping it does nothing.
    QWidget* cross = newTappable(fixed(txt(QStringLiteral("✕"), colT3.q(), false, 13), 22, 22), [] {});
    row = borderBox(nullptr, nullptr, nullptr, cross, cells);
  }
  // The gateway's tint takes precedence over the cached shade; a row that is neither gets no extra
  // stack or rectangle.
  if (self || r.cached) {
    row = stackOf({rectOf(self ? colOlive.withAlpha(22).q() : QColor(0, 0, 0, 46)), row});
  }
  return row;
}

QWidget* literalView(sensormesh::Model& m, std::int64_t now) {
  // Kept in a local because p.drifters holds node pointers, which are followed until the last row
  // is built.
  const sensormesh::ModelSnapshot s = m.Snapshot();
  const meshPartition p = partitionMesh(s);
  auto* table = new tightVBox(7);
  QWidget* view = box(table, {});
  auto* header = new colsLayout;
  QWidget* head = box(header, {});
  for (const meshColumn& c : kMeshColumns) header->addWidget(txt(QString::fromUtf8(c.heading), colT4.q(), false, 9.5));
  table->addWidget(head);
  if (p.self) {
    table->addWidget(hairline());
    table->addWidget(literalRow(*p.self, true, now));
  }
  // Builds a row for each drifter, including those that end up below the 600 visible pixels.
  for (const sensormesh::Node* n : p.drifters) {
    table->addWidget(hairline());
    table->addWidget(literalRow(*n, false, now));
  }
  return view;
}

void BM_NodeTableRefreshWidgetTree(benchmark::State& st) {
  meshWorld w;
  QWidget window;
  window.resize(kW, kH);
  host* body = newHost("body");
  body->setParent(&window);
  body->setGeometry(0, 0, kW, kH);
  window.show();
  QCoreApplication::processEvents();
  QImage frame(kW, kH, QImage::Format_ARGB32_Premultiplied);
  // Marks "not counted yet". The host has no view before the loop, so the base count is taken
  // after the first one is in place; otherwise a whole view would count as growth.
  int before = -1;
  for (auto _ : st) {
    w.clock.Advance(std::chrono::seconds(1));
    QWidget* view = literalView(*w.model, w.clock.WallNanos());
    body->setContent(view);
    // Deferred deletes normally wait for the event loop, which never runs between iterations.
    // Sending them here charges the deletion to the refresh that caused it and keeps old views
    // from piling up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old view goes
    // Laid out at its full height, the part on screen rendered.
    view->resize(kW, view->minimumSizeHint().height());
    // Applies the layout at once instead of waiting for a posted layout request, which nothing in
    // this loop would deliver before the render.
    view->layout()->activate();
    body->render(&frame, QPoint(), QRegion(0, 0, kW, kH));
    if (before < 0) before = objectsUnder(&window);
  }
  st.counters["qobjects_growth"] = objectsUnder(&window) - before;
  // Counted from the window down, so the host is included along with the view.
  st.counters["qobjects_per_view"] = before;
}
BENCHMARK(BM_NodeTableRefreshWidgetTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
