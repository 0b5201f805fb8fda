// The relay tab's once-a-second work while a session runs.
//   BM_UptimeTick: one tick of the ticker (the uptime and the sink hint brought up to date in
//   place), the repaint it causes included.
//   BM_RefreshRelayLeft (baseline): one rebuild of the relay column, which is what advancing the
//   uptime would otherwise cost, the repaint and the old column's deletion included.
// Compare the real times of the two; the tick should be at most a twentieth of the rebuild.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMainWindow>
#include <memory>

#include "base/clock.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/theme.h"
#include "quibo-gui/ui.h"
#include "quibo-gui/window.h"

namespace {

using namespace quibo;
using namespace quibo::gui;

void ensureApp() {
  if (QApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "gui_bench";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  quiboTheme(*app);
}

void drain() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

// A shown window relaying in the drone role with an RTP sink, the sink receiving.
struct RelayingWindow {
  FakeClock clock;
  std::unique_ptr<QMainWindow> win = NewMainWindow();
  std::unique_ptr<Ui> ui;

  RelayingWindow() {
    qputenv("QUIBO_NO_KEYRING", "1");
    ui = std::make_unique<Ui>(qobject_cast<QApplication*>(QCoreApplication::instance()), win.get());
    ui->role = "proxy";
    ui->signedIn = true;
    ui->relayState = "relaying";
    RelayOptions o;
    o.clock = &clock;
    installRelay(*ui, o);
    ui->relay->link.videoMode = "sink";
    ui->relayStart = std::chrono::system_clock::time_point(
        std::chrono::nanoseconds(clock.WallNanos()));
    proxyrun::SinkStatus s;
    s.Receiving = true;
    ui->relay->sinkStat = s;
    ui->render();
    win->setCentralWidget(ui->windowContent());
    win->show();
    drain();
  }
  // A second of session time and the packets of a second of 30 fps video.
  void advance() {
    clock.Advance(std::chrono::seconds(1));
    std::lock_guard lock(ui->relay->mu);
    ui->relay->sinkStat->Packets += 900;
  }
};

void BM_UptimeTick(benchmark::State& st) {
  ensureApp();
  RelayingWindow w;
  for (auto _ : st) {
    w.advance();
    tickRelayTexts(*w.ui);
    drain();
  }
}

void BM_RefreshRelayLeft(benchmark::State& st) {
  ensureApp();
  RelayingWindow w;
  for (auto _ : st) {
    w.advance();
    w.ui->refreshRelayLeft();
    drain();
  }
}

// One fresh panel of the relay column, built and polished (as the shell's height fit does).
void BM_BuildPanel(benchmark::State& st, const char* name, const char* role) {
  ensureApp();
  RelayingWindow w;
  w.ui->role = role;
  w.ui->relay->link.videoMode = "rtsp";
  for (auto _ : st) {
    std::unique_ptr<QWidget> p(w.ui->buildPanel(name));
    p->ensurePolished();
    for (QWidget* c : p->findChildren<QWidget*>()) c->ensurePolished();
    benchmark::DoNotOptimize(p->minimumSizeHint());
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_BuildPanel, statusPanel, "statusPanel", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, pathStrip, "pathStrip", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, clientCard, "relayConfig", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, droneCard, "relayConfig", "proxy")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, roleStrip, "roleStrip", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UptimeTick)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RefreshRelayLeft)->Unit(benchmark::kMicrosecond)->UseRealTime();
