// Console ingest: lines per second into a shown console panel, the drawing included.
//   BM_ConsoleIngestCoalesced: appendLog with the 300-line store and one redraw per burst.
//   BM_ConsoleIngestRowPerLine (baseline): one row widget added and the panel repainted for
//   every line, the oldest row dropped beyond 300.
//   BM_ConsoleRebuild300: one redraw of a full store.
// Compare the items_per_second figures of the first two.
#include <benchmark/benchmark.h>

#include "gui_bench_app.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/console.h"

// In a namespace of its own: the window benchmarks compile as one unit.
namespace {
namespace gui_bench_console {

using namespace quibo::gui;

void ensureApp() { quibo::bench::EnsureGuiApp(); }

std::string sampleLine(int i) {
  return "tunnel " + std::to_string(i % 17) + " forwarded " + std::to_string(i) +
         " packets to 127.0.0.1:5600";
}

// Shows the console panel in host, a 1000 x 420 window.
void showConsole(QWidget& host, ConsoleState& console) {
  host.resize(1000, 420);
  auto* layout = new QVBoxLayout(&host);
  layout->addWidget(console.console());
  host.show();
}

void BM_ConsoleIngestCoalesced(benchmark::State& st) {
  ensureApp();
  const int lines = static_cast<int>(st.range(0));
  ConsoleState console;
  QWidget host;
  showConsole(host, console);
  QApplication::processEvents();
  int redraws = 0;
  for (auto _ : st) {
    const int before = console.consoleRebuilds;
    for (int i = 0; i < lines; ++i) {
      console.appendLog("15:04:05.123", "info", "net", sampleLine(i));
      // A live window keeps serving its event loop while lines arrive.
      if (i % 64 == 0) QApplication::processEvents();
    }
    for (;;) {  // until the redraw that holds the last line has run
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      std::lock_guard lock(console.logsMu);
      if (!console.consolePending) break;
    }
    redraws += console.consoleRebuilds - before;
  }
  st.SetItemsProcessed(st.iterations() * lines);
  st.counters["redraws_per_iteration"] =
      benchmark::Counter(static_cast<double>(redraws) / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_ConsoleIngestCoalesced)->Arg(20000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One redraw of a full store: what each coalesced burst costs the GUI thread.
void BM_ConsoleRebuild300(benchmark::State& st) {
  ensureApp();
  ConsoleState console;
  QWidget host;
  showConsole(host, console);
  for (int i = 0; i < static_cast<int>(kConsoleLines); ++i) {
    console.appendLog("15:04:05.123", "info", "net", sampleLine(i));
  }
  QApplication::processEvents();
  for (auto _ : st) console.rebuildConsoleBody();
}
BENCHMARK(BM_ConsoleRebuild300)->Unit(benchmark::kMillisecond)->UseRealTime();

QWidget* rowPerLine(const std::string& msg) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(22, 2, 22, 2);
  h->setSpacing(6);
  h->addWidget(monoTxt(QStringLiteral("15:04:05.123"), colT4.q(), 11));
  h->addWidget(monoTxt(QStringLiteral("INFO  "), colSage.q(), 11));
  h->addWidget(monoTxt(QStringLiteral("net       "), colT3.q(), 11));
  h->addWidget(monoTxt(QString::fromStdString(msg), colT2.q(), 11), 1);
  return row;
}

void BM_ConsoleIngestRowPerLine(benchmark::State& st) {
  ensureApp();
  const int lines = static_cast<int>(st.range(0));
  QWidget host;
  host.resize(1000, 420);
  auto* outer = new QVBoxLayout(&host);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* body = new QWidget;
  auto* rows = new QVBoxLayout(body);
  rows->setAlignment(Qt::AlignTop);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  host.show();
  QApplication::processEvents();
  for (auto _ : st) {
    for (int i = 0; i < lines; ++i) {
      QWidget* row = rowPerLine(sampleLine(i));
      rows->addWidget(row);
      row->show();
      if (rows->count() > static_cast<int>(kConsoleLines)) {
        QLayoutItem* oldest = rows->takeAt(0);
        delete oldest->widget();
        delete oldest;
      }
      rows->activate();
      host.repaint();
    }
    QApplication::processEvents();
  }
  st.SetItemsProcessed(st.iterations() * lines);
}
BENCHMARK(BM_ConsoleIngestRowPerLine)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace gui_bench_console
}  // namespace
