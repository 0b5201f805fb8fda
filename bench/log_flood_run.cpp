// The run log's size after a flood, by hand (not a benchmark and not a test). The line logger
// writes into the real run log (openLogFile in a temporary configuration folder, its counts
// asked for four times a second as the program does), and each run prints the log's size, its
// lines and its count lines.
//
//   log_flood_run senders --seconds 20 [--new-sender-each-time]   ground stations taking turns
//                                                                 on the client's MAVLink endpoint
//   log_flood_run refusing --seconds 30    both engines, the relay server down (refusing)
//   log_flood_run mesh --minutes 5 --contacts 476   the frame handler fed the radio's contact
//                                                   list at every 8 s poll (frames, no waiting)
//
// Options: --cap BYTES (the run log's cap, default the program's), --keep DIR (keep the folder).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "quibo-gui/mesh/frame.h"
#include "quibo-gui/shell/runlog.h"
#include "sensormesh/codec.h"
#include "sensormesh/commands.h"
#include "sensormesh/model.h"
#include "support/engine_pair.h"
#include "support/fake_relay_server.h"
#include "support/mesh_frames.h"

namespace {

using namespace quibo;
namespace mf = testsupport::meshframes;

// Runs one named scenario that makes the programs log heavily, then measures the file that
// results. main points the configuration folder at a scratch place, opens the run log, routes
// clilog's lines into it and starts a tick timer before the scenario begins. Afterwards it flushes
// the pending counts, detaches the output and closes the log, and then figures() reads the file
// back. The log is process-wide, so the scenarios need only the options, and the order open,
// route, run, flush, close has to stay.
struct options {
  std::string scenario;
  double seconds = 20;
  double minutes = 5;
  int contacts = 476;
  bool newSender = false;
  std::uint64_t cap = gui::kRunLogMaxBytes;
  std::string keep;
};

// qWait runs the event loop, so main's tick timer keeps firing during the wait; a plain sleep
// would hold the repeat counts back.
void runFor(double seconds) { QTest::qWait(static_cast<int>(seconds * 1000)); }

void senders(const options& o) {
  testsupport::FakeRelayServer server;
  server.KeepDatagrams(false);
  testsupport::EnginePairConfigs cfg =
      testsupport::BridgedEnginePair(server, 0x0F100D01, "flood-run-key");
  const quint16 endpoint = static_cast<quint16>(std::stoi(cfg.client.MavlinkListen.substr(10)));
  testsupport::EnginePair engines;
  engines.Start(cfg);
  if (!server.WaitForTunnelRegistered(2, 1, 10000)) {
    std::fprintf(stderr, "the client's MAVLink tunnel never came up\n");
    return;
  }
  // Port 0 lets the system pick, so the two sockets have different source ports and count as two
  // senders.
  QUdpSocket a, b;
  a.bind(QHostAddress(QHostAddress::LocalHost), 0);
  b.bind(QHostAddress(QHostAddress::LocalHost), 0);
  std::unique_ptr<QUdpSocket> previous, current;
  // The length is given because the data holds zero bytes, at which a plain C string would end.
  const QByteArray heartbeat("\xFD\x09\x00\x00\x00\xFF\xBE\x00\x00\x00", 10);
  QElapsedTimer t;
  t.start();
  std::uint64_t sent = 0;
  while (t.elapsed() < static_cast<qint64>(o.seconds * 1000)) {
    QUdpSocket* s = (sent % 2 == 0) ? &a : &b;
    if (o.newSender) {
      // The last socket stays open while the new one binds, so two senders in a row cannot share a
      // port. The one before it is closed here, which keeps at most two open.
      previous = std::move(current);
      current = std::make_unique<QUdpSocket>();
      current->bind(QHostAddress(QHostAddress::LocalHost), 0);
      s = current.get();
    }
    s->writeDatagram(heartbeat, QHostAddress(QHostAddress::LocalHost), endpoint);
    // The loop would otherwise never return to the event loop, and the tick timer would not fire
    // during the flood.
    if (++sent % 50 == 0) QTest::qWait(1);
  }
  // Gives datagrams still on their way time to be counted before the status is read.
  QTest::qWait(1500);
  const auto st = engines.LastClientStatus();
  std::printf("datagrams sent %llu, forwarded by the client %llu\n",
              static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(st ? st->MAVLink.ToServer : 0));
  engines.Stop();
}

// Waits for a working tunnel first, so the log shows a connection being lost and not one that
// never came up.
void refusing(const options& o) {
  testsupport::FakeRelayServer server;
  testsupport::EnginePairConfigs cfg =
      testsupport::BridgedEnginePair(server, 0x0F100D02, "refusing-run-key");
  testsupport::EnginePair engines;
  engines.Start(cfg);
  if (!server.WaitForTunnelRegistered(2, 1, 10000)) {
    std::fprintf(stderr, "the client's MAVLink tunnel never came up\n");
    return;
  }
  runFor(2);
  server.Down();
  // Only the time with the server down counts towards --seconds; start-up and the two seconds
  // above come on top.
  runFor(o.seconds);
  engines.Stop();
}

// Builds one contact list and replays it, moving a fake clock by one poll interval each time, so
// minutes of polling pass without waiting.
void mesh(const options& o) {
  sensormesh::Model model(200);
  gui::MeshFrameContext c;
  c.model = &model;
  std::atomic<int> contacts{0};
  c.contacts = &contacts;
  FakeClock clock;
  c.clock = &clock;
  // These lines go straight to the run log and not through clilog, and only those marked for it.
  c.line = [](const gui::MeshLine& l) {
    if (l.runLog) gui::writeLogLine(gui::meshRunLogText(l));
  };
  const auto poll = sensormesh::PollInterval();
  // Rounded down: 5 minutes at an 8 s poll is 300 / 8 = 37.5, so 37 refreshes.
  const int refreshes = static_cast<int>(o.minutes * 60 / std::chrono::duration<double>(poll).count());
  std::vector<Bytes> list;
  // The count goes low byte first: 476 is 0x01DC, sent as DC 01.
  list.push_back({sensormesh::pktContactStart, static_cast<std::uint8_t>(o.contacts & 0xff),
                  static_cast<std::uint8_t>(o.contacts >> 8), 0, 0});
  for (int i = 0; i < o.contacts; ++i) {
    mf::ContactSpec s;
    // Both bytes of i go into the key, so contacts past 255 stay distinct: 300 gives 1 and 44.
    s.key = mf::KeyOf(0xa0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    s.name = "buoy-" + std::to_string(i);
    s.lat = 51.0 + i * 0.001;
    s.lon = -0.1 - i * 0.001;
    list.push_back(mf::Contact(s));
  }
  list.push_back({sensormesh::pktContactEnd, 0, 0, 0, 0});
  for (int r = 0; r < refreshes; ++r) {
    for (const Bytes& p : list) gui::meshHandleFrame(c, sensormesh::DecodeFrame(p, clock.WallNanos()));
    clock.Advance(poll);
  }
  std::printf("%d refreshes of %d contacts (poll every %.0f s)\n", refreshes, o.contacts,
              std::chrono::duration<double>(poll).count());
}

// bytes stays -1 when the file could not be opened, which tells a missing log from an empty one.
struct logFigures {
  qint64 bytes = -1;
  int lines = 0;
  int repeatLines = 0;
  int alikeLines = 0;
};

logFigures figures(const QString& path) {
  logFigures f;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return f;
  const QByteArray all = file.readAll();
  f.bytes = all.size();
  for (const QByteArray& l : all.split('\n')) {
    // The newline at the end of the file leaves an empty last piece, which is not a line.
    if (l.isEmpty()) continue;
    ++f.lines;
    // Compared as raw UTF-8 bytes, since the file is not decoded. Count lines are also part of the
    // total in lines.
    if (l.contains(" (\xC3\x97")) ++f.repeatLines;
    if (l.contains(" \xE2\x80\xA6 and ")) ++f.alikeLines;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  options o;
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: log_flood_run senders|refusing|mesh [options]\n");
    return 2;
  }
  o.scenario = args[1].toStdString();
  for (int i = 2; i < args.size(); ++i) {
    const QString a = args[i];
    // Moves i on, so the value is not then read as an option. With nothing left it gives an empty
    // string, which the number conversions turn into 0.
    auto next = [&] { return i + 1 < args.size() ? args[++i] : QString(); };
    if (a == "--seconds") o.seconds = next().toDouble();
    else if (a == "--minutes") o.minutes = next().toDouble();
    else if (a == "--contacts") o.contacts = next().toInt();
    else if (a == "--new-sender-each-time") o.newSender = true;
    else if (a == "--cap") o.cap = next().toULongLong();
    else if (a == "--keep") o.keep = next().toStdString();
  }

  QTemporaryDir tmp;
  const QString dir = o.keep.empty() ? tmp.path() : QString::fromStdString(o.keep);
  // Must be set before openLogFile, or the log would land in the user's own configuration folder.
  qputenv("XDG_CONFIG_HOME", dir.toUtf8());
  qputenv("APPDATA", QDir::toNativeSeparators(dir).toUtf8());
  std::fflush(stderr);
  gui::openLogFile("0.0.0-flood", "run", gui::kRunLogName, gui::RunLogConfig{o.cap});
  // Taken while the log is open, because the path is needed again after it is closed.
  const QString path = QString::fromStdString(gui::openLogFilePath());
  clilog::SetOutput([](std::string_view line) { gui::writeLogLine(std::string(line)); });
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [] { clilog::TickRepeats(); });
  tick.start(250);

  QElapsedTimer t;
  t.start();
  if (o.scenario == "senders") senders(o);
  else if (o.scenario == "refusing") refusing(o);
  else if (o.scenario == "mesh") mesh(o);
  else {
    std::fprintf(stdout, "unknown scenario %s\n", o.scenario.c_str());
    return 2;
  }
  // Flushing comes first, while the output still leads to the log, or the last counts would be
  // lost. The empty output then keeps later lines away from the closed log.
  clilog::FlushRepeats();
  clilog::SetOutput([](std::string_view) {});
  gui::closeLogFile();

  const logFigures now = figures(path);
  const logFigures prev = figures(path + ".prev");
  std::printf("%s: %.1f s; run log %lld bytes, %d lines (%d repeat counts, %d like-it counts)",
              o.scenario.c_str(), t.elapsed() / 1000.0, static_cast<long long>(now.bytes), now.lines,
              now.repeatLines, now.alikeLines);
  // Printed only when a .prev file could be read.
  if (prev.bytes >= 0) std::printf("; .prev %lld bytes", static_cast<long long>(prev.bytes));
  std::printf("\n");
  return 0;
}
