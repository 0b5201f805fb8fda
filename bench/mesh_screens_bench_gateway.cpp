// The gateway panel's refresh with nothing changed (the ticker's case, once a second), offscreen:
// the card's signature check (the card stays), the link card updated in place, and a render of the
// link card's area. Baseline in the same run: the same refresh with the link diagram built anew as
// a widget tree on every call (boxes, lines, labels and caption as child widgets), the old one
// deleted, laid out and rendered over the same area. Neither repaints the unchanged gateway card.
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>
#include <memory>

#include "gui_bench_app.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/link_rows.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"
#include "support/mesh_frames.h"

namespace {

using namespace quibo;
using namespace quibo::gui;
namespace mf = quibo::testsupport::meshframes;

QColor named(const std::string& c) {
  if (c == "green") return colGreen.q();
  if (c == "amber") return colAmber.q();
  return colDanger.q();
}

// One box of the diagram as child widgets.
QWidget* treeNode(const char* icon, const char* label, const char* sub, const std::string& cls) {
  QColor iconC = colT3.q(), labelC = colT3.q(), fill = colSurface2.q(), stroke = colLine2.q();
  if (cls == "off") {
    iconC = labelC = colT4.q();
  } else if (cls == "here") {
    iconC = colOlive.q();
    labelC = colT1.q();
    fill = QColor(36, 34, 24);
    stroke = colOlive.q();
  } else if (cls == "active") {
    iconC = colGreen.q();
    labelC = colT2.q();
    fill = QColor(24, 36, 28);
    stroke = colGreen.q();
  }
  QWidget* box = fixed(stackOf({roundedRect(fill, stroke, 9, 1), glyph(QString::fromLatin1(icon), iconC, 18)}), 34, 34);
  QWidget* l = txt(QString::fromLatin1(label).toUpper(), labelC, false, 9.5);
  QWidget* s = txt(QString::fromLatin1(sub).toUpper(), colT4.q(), false, 8);
  QWidget* labels = columnOf(1, {l, s});
  return fixW(columnOf(6, {box, labels}), 58);
}

QWidget* treeSeg(const std::string& cls) {
  const QColor c = cls == "ok" ? colGreen.q() : cls == "down" ? colDanger.withAlpha(128).q() : colLine2.q();
  return columnOf(0, {hbar(colSurface.q(), 16), hbar(c, 2)});
}

// The whole link card as a fresh widget tree.
QWidget* treeLinkBody(Ui& ui) {
  const std::string state = meshConnState(ui).state;
  const int heard = meshHeardSensors(ui.mesh->model.load()->Snapshot(), ui.mesh->clock().WallNanos());
  const bool cloud = ui.meshCloudUp.load();
  const meshLinkRow r = meshLinkClasses(state, heard, cloud);
  const meshLinkCaption cap = meshPathCaption(state, heard, cloud);
  auto* row = new QWidget;
  auto* path = new pathLayout(row);
  for (QWidget* w : {treeNode("buoy", "Sensors", "LoRa", r.sensors), treeSeg(r.first),
                     treeNode("usb", "Gateway", "USB", r.gateway), treeSeg(r.second),
                     treeNode("cloud", "Cloud", "Sync", r.cloud)}) {
    path->addWidget(w);
  }
  QWidget* caption = rowOf(7, {dot(named(cap.colour), 7), txt(QString::fromStdString(cap.text), named(cap.colour), false, 11.5)});
  auto* content = new QWidget;
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(eyebrow(QStringLiteral("Mesh link"), colT3.q()));
  v->addWidget(hbar(colSurface.q(), 8));
  v->addWidget(row);
  v->addWidget(caption);
  return cardBody(content);
}

// A window state on the mesh tab, connected over USB with the gateway's own fix, its gateway and
// link cards in one column that is never shown (no connect loop, no ticker).
struct gatewayWorld {
  std::unique_ptr<QMainWindow> win;
  std::unique_ptr<Ui> ui;
  std::unique_ptr<QWidget> column;
  QImage canvas;

  explicit gatewayWorld(bool treeDiagram) {
    bench::EnsureGuiApp();
    win = std::make_unique<QMainWindow>();
    ui = std::make_unique<Ui>(qApp, win.get());
    MeshOptions o;
    o.links.scanBLE = nullptr;
    installMeshHooks(*ui, std::move(o));
    ensureMeshModel(*ui);
    MeshState& m = *ui->mesh;
    m.connecting = true;
    m.paused = false;
    m.started = true;
    sensormesh::Model& model = *m.model.load();
    model.SetSource("gateway /dev/ttyUSB0");
    const std::int64_t now = m.clock().WallNanos();
    mf::SelfInfoSpec self;
    self.key = mf::KeyOf(0x5e, 0x1f, 0x01);
    model.Ingest(sensormesh::DecodeFrame(mf::SelfInfo(self), now));
    model.Ingest(sensormesh::DecodeFrame(
        mf::Telemetry(self.key, mf::Cat({mf::LppFix(true, 1), mf::LppGPSHP(52.5, 13.25), mf::LppU16(121, 42)})), now));
    for (std::uint8_t i = 0; i < 3; ++i) {
      model.Ingest(sensormesh::DecodeFrame(mf::Advert(mf::KeyOf(0x10, 0x20, i)), now));
    }
    ui->tabKey = "mesh";
    QWidget* gateway = ui->panel(ui->hooks.meshGatewayPanel);
    QWidget* link = ui->panel(ui->hooks.meshLinkPanel);
    column.reset(columnOf(13, {gateway, link}));
    if (treeDiagram) {
      ui->hooks.refreshMeshLink = [](Ui& u) {
        if (u.meshLinkHost) u.meshLinkHost->setContent(treeLinkBody(u));
      };
    }
    column->resize(kLeftPanelInner, column->minimumSizeHint().height());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    canvas = QImage(ui->meshLinkHost->size(), QImage::Format_ARGB32_Premultiplied);
    refreshOnce();
  }

  ~gatewayWorld() {
    column.reset();
    win.reset();
    ui.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void refreshOnce() {
    refreshMeshGatewayNow(*ui);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    canvas.fill(Qt::transparent);
    ui->meshLinkHost->render(&canvas);
  }

  int objects() const { return column->findChildren<QObject*>().size(); }
};

void run(benchmark::State& state, bool tree) {
  gatewayWorld w(tree);
  const QWidget* card = w.ui->meshGatewayHost->content();
  for (auto _ : state) {
    w.refreshOnce();
    benchmark::DoNotOptimize(w.canvas.constBits());
  }
  if (w.ui->meshGatewayHost->content() != card) state.SkipWithError("the gateway card was rebuilt");
  state.counters["qobjects"] = w.objects();
}

void BM_GatewayRefreshUnchanged(benchmark::State& state) { run(state, false); }
void BM_GatewayRefreshUnchanged_TreeDiagramBaseline(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_GatewayRefreshUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatewayRefreshUnchanged_TreeDiagramBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
