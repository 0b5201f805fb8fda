// Bytes per second one way through the relay's RTSP tunnel (camera to server, through the
// tunnel's filters) and through the client's local RTSP listener (server to ground station),
// between bench sockets in this process, against `socat -b 32768` forwarding in their place.
// Run by hand: ./build/bench/rtsp_bench [--benchmark_filter=...]. Set QUIBO_TUNNEL_BYTES to
// change the 1 GiB per run.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <cstdlib>
#include <functional>
#include <memory>

#include "base/scope.h"
#include "clientrun/clientrun.h"
#include "proxyrun/tcp_tunnel.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"

namespace {

using namespace quibo;

// Drives the bench sockets from one Qt event loop on the benchmark's own thread, so each wait
// turns that loop through Pump instead of blocking. The throughput benchmarks join two sockets
// through the path under test and hand them to Stream, which counts what arrives. The first-frame
// ones time an ffmpeg process against one shared camera, directly or through a session. Each
// benchmark calls App first, because sockets and processes need the application object. App keeps
// argc and argv static since Qt refers to them for as long as that object lives.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "rtsp_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  return *QCoreApplication::instance();
}

qint64 TotalBytes() {
  const char* v = std::getenv("QUIBO_TUNNEL_BYTES");
  // The value is a plain byte count: atoll stops at the first character that is not a digit, so
  // "64M" means 64 bytes.
  return v ? std::atoll(v) : (qint64{1} << 30);
}

// Returns true once done() holds and false on timeout. The condition is tested before any event is
// processed, and the time only between passes, so a slow handler can overrun the limit.
bool Pump(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// What a camera sends while it plays interleaved: "$" frames of 1400 bytes (channel 0, a
// 1396-byte RTP packet), 187 to a block of about 256 KiB.
QByteArray InterleavedBlock() {
  QByteArray frame(1400, 'x');
  frame[0] = '$';
  frame[1] = 0;
  // The length field leaves out the 4-byte header: 1400 - 4 = 1396 = 0x0574, sent high byte first
  // as 0x05, 0x74. A wrong length would make a reader look for the next "$" in the wrong place.
  frame[2] = static_cast<char>(1396 >> 8);
  frame[3] = static_cast<char>(1396 & 0xFF);
  return frame.repeated(187);
}

// Writes `total` bytes of block after block on w as fast as it drains; reads everything on r,
// skipping `skip` bytes first. Returns the bytes read, timed from the first write.
qint64 Stream(QTcpSocket* w, QTcpSocket* r, qint64 total, qint64 skip,
              const QByteArray& block = QByteArray(256 * 1024, 'x')) {
  // Starting below zero discounts the preamble: with skip = 42, got reaches total only after total
  // + 42 bytes have arrived.
  qint64 written = 0, got = -skip;
  auto feed = [&] {
    // The 4 MiB limit bounds what Qt buffers in memory when the writer outruns the path; each
    // bytesWritten signal then tops the buffer up again.
    while (written < total && w->bytesToWrite() < 4 * 1024 * 1024) {
      // Cuts the last block to fit. With 1 GiB and blocks of 261,800 bytes, 4101 blocks go out
      // whole and the last write is 100,024 bytes, which ends inside a frame.
      const qint64 n = std::min<qint64>(block.size(), total - written);
      w->write(block.constData(), n);
      written += n;
    }
  };
  // The handlers capture locals by reference. ctx is destroyed before those locals and takes the
  // connections with it, so the sockets can outlive this call.
  QObject ctx;
  QObject::connect(w, &QTcpSocket::bytesWritten, &ctx, feed);
  QObject::connect(r, &QTcpSocket::readyRead, &ctx, [&] { got += r->skip(r->bytesAvailable()); });
  // Takes what was buffered before the handler was connected, as readyRead announces only new
  // data.
  got += r->skip(r->bytesAvailable());
  // The first write has to be made by hand, since bytesWritten fires only after something was
  // written.
  feed();
  // A timeout is not reported here; it shows as a count below total, which the callers check.
  Pump([&] { return got >= total; }, 600000);
  return got;
}

// One listening end on a loopback port chosen by the system. It keeps a single connection: a later
// one replaces and deletes the one before.
struct Accept {
  QTcpServer server;
  std::unique_ptr<QTcpSocket> conn;
  Accept() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      conn.reset(server.nextPendingConnection());
      // The server is the parent of the sockets it hands out; clearing that leaves conn as the
      // only owner.
      conn->setParent(nullptr);
    });
  }
  quint16 port() const { return server.serverPort(); }
  bool wait() { return Pump([&] { return conn != nullptr; }, 10000); }
};

void BM_RelayTunnelCameraToServer(benchmark::State& state) {
  App();
  const qint64 total = TotalBytes();
  // The timer is not paused, so setting up and tearing down the tunnel count in the rate, and
  // weigh more when the byte total is small.
  for (auto _ : state) {
    Accept server, camera;
    auto scope = Scope::NewRoot();
    proxyrun::TCPTunnelEnv env;
    env.id = 61;
    env.server = QHostAddress(QHostAddress::LocalHost);
    env.serverPort = server.port();
    // Filler sent ahead of the stream on the server connection. Its 42 bytes must match the skip
    // given to Stream below, or the count is off by the difference.
    env.connectEnvelope = Bytes(42, 'P');
    env.target = "127.0.0.1:" + std::to_string(camera.port());
    env.droneRTSP = env.target;
    env.scope = scope;
    env.mappings = [] { return std::vector<proxyrun::portMapping>{{5000, 5001, 40000, 40001, nullptr}}; };
    proxyrun::TCPTunnelTask task(env);
    task.Start();
    if (!server.wait() || !camera.wait()) {
      state.SkipWithError("tunnel did not connect");
      return;
    }
    // The camera's end can accept before the task has noticed its own connection, so the task's
    // view is awaited too.
    Pump([&] { return task.cameraConnected(); }, 10000);
    // The camera's direction is read as RTSP (replies and "$" frames), so it streams frames.
    const qint64 got = Stream(camera.conn.get(), server.conn.get(), total, 42, InterleavedBlock());
    if (got < total) state.SkipWithError("short");
    scope->Cancel();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_RelayTunnelCameraToServer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ClientListenerServerToGroundStation(benchmark::State& state) {
  App();
  const qint64 total = TotalBytes();
  for (auto _ : state) {
    Accept server;
    // Gives the client a real address to send its control datagrams to; nothing here reads or
    // answers them.
    QUdpSocket control;
    control.bind(QHostAddress::LocalHost, 0);
    auto session = Scope::NewRoot();
    clientrun::Config cfg;
    cfg.RelayAddr = "127.0.0.1:" + std::to_string(control.localPort());
    cfg.SessionID = 1;
    cfg.APIKey = "k";
    cfg.RTSPListen = "127.0.0.1:0";
    cfg.MavlinkListen = "127.0.0.1:0";
    auto client = clientrun::NewClient(
        session, clientrun::UDPAddr{QHostAddress(QHostAddress::LocalHost), control.localPort()},
        std::nullopt, cfg);
    (void)client->Connect();
    client->Run();
    // The request to open a tunnel is handed straight to the client, naming the bench server's
    // port, so no relay server has to run.
    client->handleDatagram(testsupport::BuildFakeEnvelope(
        17, 1, 0, testsupport::OpenTunnelPayload(60, 4, server.port(), 5554, "")));
    QTcpSocket gcs;
    // This only starts the connection; it completes while server.wait() turns the loop. The port
    // is asked of the client because the configuration left it to the system with port 0.
    gcs.connectToHost(QHostAddress::LocalHost, client->rtspListenPort());
    if (!server.wait()) {
      state.SkipWithError("listener did not connect");
      return;
    }
    // The client's connection to the server opens with 42 bytes of its own. They travel against
    // the measured direction, so they are dropped here and Stream skips nothing.
    Pump([&] { return server.conn->bytesAvailable() >= 42; }, 10000);
    server.conn->skip(42);
    const qint64 got = Stream(server.conn.get(), &gcs, total, 0);
    if (got < total) state.SkipWithError("short");
    session->Cancel();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_ClientListenerServerToGroundStation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The baseline: one socat forward between the same bench sockets.
void BM_SocatForward(benchmark::State& state) {
  App();
  const qint64 total = TotalBytes();
  for (auto _ : state) {
    Accept out;
    // Binding to port 0 finds a free port number; the probe is closed before socat starts so that
    // socat can bind it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 in = probe.serverPort();
    probe.close();
    QProcess socat;
    socat.start("socat", {"-b", "32768", QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(in),
                          QString("TCP:127.0.0.1:%1").arg(out.port())});
    if (!socat.waitForStarted(5000)) {
      state.SkipWithError("socat missing");
      return;
    }
    QTcpSocket w;
    // A started process may not be listening yet. A refused connection puts w back in
    // UnconnectedState, and the next check tries again until both ends are up.
    Pump([&] {
      if (w.state() == QAbstractSocket::UnconnectedState) w.connectToHost(QHostAddress::LocalHost, in);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      return w.state() == QAbstractSocket::ConnectedState && out.conn != nullptr;
    }, 10000);
    const qint64 got = Stream(&w, out.conn.get(), total, 0);
    if (got < total) state.SkipWithError("short");
    socat.kill();
    socat.waitForFinished(2000);
  }
  state.SetBytesProcessed(state.iterations() * total);
}
// Wall time matters here because socat's work is done in another process, which this process's CPU
// time would miss.
BENCHMARK(BM_SocatForward)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// ---- Time to the first decoded frame: ffmpeg through client, fake server and relay, against
// the same command straight on the camera. Median of 10. ----

#include "support/rtsp_camera.h"
#include "support/rtsp_session.h"

namespace {

// Started on first use and shared by all first-frame benchmarks. A failed start is remembered as
// null, so later calls do not try again.
quibo::testsupport::RtspCamera* Camera() {
  static quibo::testsupport::RtspCamera* cam = [] {
    auto* c = new quibo::testsupport::RtspCamera();
    if (!c->Start()) {
      delete c;
      return static_cast<quibo::testsupport::RtspCamera*>(nullptr);
    }
    return c;
  }();
  return cam;
}

// Wall time of `ffmpeg -rtsp_transport t -i url -frames:v 1 -f null -` from start to exit.
double FirstFrameSeconds(const QString& url, const QString& transport) {
  QElapsedTimer t;
  QProcess p;
  // The clock starts before the process does, so ffmpeg's own startup is included on the direct
  // and relayed paths alike.
  t.start();
  p.start("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", transport,
                     "-i", url, "-frames:v", "1", "-f", "null", "-"});
  Pump([&] { return p.state() == QProcess::NotRunning; }, 30000);
  // -1 stands for a run still going after 30 s or a non-zero exit code; a measured time cannot be
  // negative.
  if (p.state() != QProcess::NotRunning || p.exitCode() != 0) return -1;
  return static_cast<double>(t.nsecsElapsed()) / 1e9;
}

void FirstFrame(benchmark::State& state, bool relay, const char* transport) {
  App();
  auto* cam = Camera();
  if (!cam) {
    state.SkipWithError("no RTSP camera (GStreamer RTSP server bindings)");
    return;
  }
  std::unique_ptr<quibo::testsupport::RTSPSession> session;
  QString url = cam->Url();
  if (relay) {
    quibo::testsupport::RTSPSessionOptions o;
    o.camera = cam->HostPort().toStdString();
    session = std::make_unique<quibo::testsupport::RTSPSession>(o);
    // Registration is finished before ffmpeg starts, so the relayed figure holds the stream's
    // setup and not the engines' own.
    if (!session->WaitReady()) {
      state.SkipWithError("engines did not register");
      return;
    }
    url = session->Url();
  }
  for (auto _ : state) {
    const double s = FirstFrameSeconds(url, transport);
    if (s < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(s);
  }
}

void BM_FirstFrameDirectUDP(benchmark::State& s) { FirstFrame(s, false, "udp"); }
void BM_FirstFrameRelayUDP(benchmark::State& s) { FirstFrame(s, true, "udp"); }
void BM_FirstFrameDirectTCP(benchmark::State& s) { FirstFrame(s, false, "tcp"); }
void BM_FirstFrameRelayTCP(benchmark::State& s) { FirstFrame(s, true, "tcp"); }
// Each repetition calls the function anew for one iteration, so a relayed run gets a fresh session
// each time while the camera stays up. Only the aggregates, the median among them, are reported.
BENCHMARK(BM_FirstFrameDirectUDP)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameRelayUDP)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameDirectTCP)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameRelayTCP)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
