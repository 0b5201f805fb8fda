// The relay tab's once-a-second work while a session runs.
//   BM_UptimeTick: one tick of the ticker (the uptime and the sink hint brought up to date in
//   place), the repaint it causes included.
//   BM_RefreshRelayLeft (baseline): one rebuild of the relay column, which is what advancing the
//   uptime would otherwise cost, the repaint and the old column's deletion included.
// Compare the real times of the two; the tick should be at most a twentieth of the rebuild.
//   BM_GUIStall: lateness of a 2 ms precise GUI timer (max, p99) while the window's relay carries
//   an ~8 Mbit/s RTP push (30 frames a second) through the fake relay server to a client engine,
//   with the "Local Sim" emitters running (test camera, simulated drone as the relay's drone,
//   video pull from the client's RTSP listener) and a manual pad held (its sender streaming to
//   the client's MAVLink endpoint), against the same window idle. QUIBO_BENCH_STALL_SECONDS sets
//   each phase's length (30).
#include <benchmark/benchmark.h>

#include "gui_bench_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/ui.h"
#include "quibo-gui/shell/window.h"
#include "quibo-gui/sim/emitters.h"
#include "quibo-gui/sim/sim.h"
#include "quibo-gui/sim/stream.h"
#include "support/fake_relay_server.h"
#include "support/rtp_packet.h"
#include "support/rtsp_session.h"
#include "support/udp_peer.h"

// In a namespace of its own: the window benchmarks compile as one unit.
namespace {
namespace gui_bench_session {

using namespace quibo;
using namespace quibo::gui;

void ensureApp() { quibo::bench::EnsureGuiApp(); }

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
    win->setCentralWidget(ui->windowContent());
    ui->render();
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
  // The first build in the process (one-time costs of the widget kinds, fonts and icons included;
  // run one panel per process to see its own).
  QElapsedTimer first;
  first.start();
  {
    std::unique_ptr<QWidget> p(w.ui->buildPanel(name));
    p->ensurePolished();
    for (QWidget* c : p->findChildren<QWidget*>()) c->ensurePolished();
    benchmark::DoNotOptimize(p->minimumSizeHint());
  }
  st.counters["first_us"] = static_cast<double>(first.nsecsElapsed()) / 1e3;
  std::size_t widgets = 0;
  for (auto _ : st) {
    std::unique_ptr<QWidget> p(w.ui->buildPanel(name));
    p->ensurePolished();
    const QList<QWidget*> all = p->findChildren<QWidget*>();
    for (QWidget* c : all) c->ensurePolished();
    benchmark::DoNotOptimize(p->minimumSizeHint());
    widgets = static_cast<std::size_t>(all.size()) + 1;
  }
  st.counters["widgets"] = static_cast<double>(widgets);
}

struct Lateness {
  double p99 = 0, max = 0;
};

// Runs the GUI thread's loop for the given time with a 2 ms precise timer and returns how late
// its ticks came (time since the previous tick beyond 2 ms).
Lateness timerLateness(int seconds) {
  std::vector<double> late;
  late.reserve(static_cast<std::size_t>(seconds) * 600);
  QElapsedTimer clock;
  QTimer t;
  t.setTimerType(Qt::PreciseTimer);
  t.setInterval(2);
  qint64 last = -1;
  QObject::connect(&t, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (last >= 0) late.push_back(std::max<double>(0, (now - last) / 1e6 - 2.0));
    last = now;
  });
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  clock.start();
  t.start();
  loop.exec();
  Lateness out;
  if (late.empty()) return out;
  std::sort(late.begin(), late.end());
  out.max = late.back();
  out.p99 = late[static_cast<std::size_t>(0.99 * static_cast<double>(late.size() - 1))];
  return out;
}

void BM_GUIStall(benchmark::State& st) {
  ensureApp();
  const int seconds = qEnvironmentVariableIsSet("QUIBO_BENCH_STALL_SECONDS")
                          ? qEnvironmentVariableIntValue("QUIBO_BENCH_STALL_SECONDS")
                          : 30;
  constexpr std::uint32_t kSession = 0x5CE0B001;
  const std::string key(16, '\x5a');
  testsupport::FakeRelayServer server;
  server.SetSessionKey(kSession, key);
  server.KeepDatagrams(false);
  const quint16 groundPort = testsupport::FreeUDPPort();
  testsupport::FakeBridgeConfig bridge;
  bridge.client_local_port = testsupport::FreeUDPPort();
  bridge.client_target = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  server.EnableBridge(bridge);
  testsupport::FakeVideoConfig video;
  video.client_local_ports = {groundPort};
  server.EnableVideo(video);

  // The ground station's video port, read on a thread of its own.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> groundBytes{0};
  std::thread ground([&] {
    QUdpSocket s;
    s.bind(QHostAddress(QHostAddress::LocalHost), groundPort);
    QByteArray buf(65536, 0);
    while (!done) {
      if (!s.waitForReadyRead(50)) continue;
      while (s.hasPendingDatagrams()) {
        const qint64 n = s.readDatagram(buf.data(), buf.size());
        if (n > 0) groundBytes += static_cast<std::uint64_t>(n);
      }
    }
  });

  // The drone-side window.
  std::unique_ptr<QMainWindow> win = NewMainWindow();
  auto ui = std::make_unique<Ui>(qobject_cast<QApplication*>(QCoreApplication::instance()), win.get());
  ui->role = "proxy";
  ui->signedIn = true;
  ui->relayState = "idle";
  ui->endpoints.relayMavlinkListen = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  RelayOptions o;
  o.editProxy = [](proxyrun::Config& c) { c.NoRecording = true; };
  installRelay(*ui, o);
  installSim(*ui);
  const quint16 sink = testsupport::FreeUDPPort();
  ui->relay->link.droneAdv = true;
  ui->relay->link.droneMav = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  // The simulated drone is the relay's drone; the camera emitter on a free port.
  ui->endpoints.simDroneListen = ui->relay->link.droneMav;
  ui->endpoints.simDroneDest = ui->endpoints.relayMavlinkListen;
  ui->endpoints.simCameraListen = "127.0.0.1:" + std::to_string(testsupport::FreeTCPPort());
  ui->relay->link.videoMode = "sink";
  ui->relay->link.rtpSinkPort = std::to_string(sink);
  win->setCentralWidget(ui->windowContent());
  ui->render();
  win->show();
  drain();

  // The operator side, as the shell builds it.
  const SessionValues sv{"127.0.0.1:" + std::to_string(server.Port()), kSession, key, "u-1", ""};
  LocalEndpoints ends;
  ends.clientMavlinkListen = "127.0.0.1:" + std::to_string(bridge.client_local_port);
  ends.clientGCSMavlink = bridge.client_target;
  ends.clientRTSPListen = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  ui->endpoints.clientRTSPListen = ends.clientRTSPListen;  // the video pull's source
  ui->endpoints.clientMavlinkListen = ends.clientMavlinkListen;
  const clientrun::Config clientCfg = clientConfigFor(sv, ends);
  ScopePtr clientScope = Scope::NewRoot();
  std::unique_ptr<QThread> client(QThread::create([&] { (void)clientrun::Start(clientScope, clientCfg); }));

  // The camera: 30 frames a second of 1200-byte RTP packets, ~8 Mbit/s.
  std::atomic<bool> camOn{false};
  std::thread camera([&] {
    QUdpSocket s;
    testsupport::RTPSpec spec;
    const Bytes payload = testsupport::PatternPayload(1200, 7);
    auto next = std::chrono::steady_clock::now();
    while (!done) {
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
      if (!camOn) continue;
      for (int i = 0; i < 28; ++i) {
        spec.marker = i == 27;
        spec.payload = payload;
        const Bytes pkt = testsupport::BuildRTP(spec);
        s.writeDatagram(reinterpret_cast<const char*>(pkt.data()), static_cast<qint64>(pkt.size()),
                        QHostAddress(QHostAddress::LocalHost), sink);
        ++spec.seq;
      }
      spec.timestamp += 3000;
    }
  });

  ScopePtr padScope;
  std::unique_ptr<QThread> pad;
  for (auto _ : st) {
    const Lateness idle = timerLateness(seconds);
    client->start();
    launchRelay(*ui, sv);
    camOn = true;
    runSim(*ui, "camera", &SimState::camCancel, runCameraEmitter);
    runSim(*ui, "mavfeed", &SimState::mfCancel, runTelemetryEmitter);
    runSim(*ui, "videofeed", &SimState::vfCancel, runVideofeedEmitter);
    // A held "↑": the pad's sender on a thread of its own, until the phase ends.
    padScope = ui->sim->root->NewChild();
    pad.reset(QThread::create([&, scope = padScope, to = ends.clientMavlinkListen] {
      streamMavFrames(scope, to, manualFrame(1000, 0, 0, 0), manualFrame(0, 0, 0, 0));
    }));
    pad->start();
    // Until the video flows end to end.
    QElapsedTimer wait;
    wait.start();
    while (groundBytes.load() < 1'000'000 && wait.elapsed() < 30000) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (groundBytes.load() < 1'000'000) {
      static std::string why;
      why = "the video did not reach the ground station: " + std::to_string(groundBytes.load()) +
            " bytes, state " + ui->relayState + ", sink " + sinkStatusText(*ui).toStdString();
      st.SkipWithError(why.c_str());
      break;
    }
    const std::uint64_t before = groundBytes.load();
    const Lateness load = timerLateness(seconds);
    const double mbit = static_cast<double>(groundBytes.load() - before) * 8 / 1e6 / seconds;
    st.counters["idle_p99_ms"] = idle.p99;
    st.counters["idle_max_ms"] = idle.max;
    st.counters["load_p99_ms"] = load.p99;
    st.counters["load_max_ms"] = load.max;
    st.counters["p99_ratio"] = idle.p99 > 0 ? load.p99 / idle.p99 : 0;
    st.counters["delivered_mbit_s"] = mbit;
  }
  camOn = false;
  if (padScope) padScope->Cancel();
  if (pad) pad->wait();
  stopSimTasks(*ui);
  onStopRelay(*ui);
  stopRelayTasks(*ui);
  clientScope->Cancel();
  if (client->isRunning()) client->wait();
  done = true;
  camera.join();
  ground.join();
}


BENCHMARK(BM_GUIStall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BuildPanel, statusPanel, "statusPanel", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, pathStrip, "pathStrip", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, clientCard, "relayConfig", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, droneCard, "relayConfig", "proxy")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildPanel, roleStrip, "roleStrip", "client")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UptimeTick)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RefreshRelayLeft)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace gui_bench_session
}  // namespace
