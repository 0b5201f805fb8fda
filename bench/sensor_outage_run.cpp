// Real-length sensor outage runs, by hand: the drone-side relay (proxyrun::Start with the
// program's own periods: 5 s keepalive, 30 s silence limit, 120 s replay window, 2,000 sensor
// sends a second) in a child process of its own, against the shared fake relay server in this
// one, loopback only. Each run prints one table row: readings taken (committed to the outbox by
// a relay), delivered (distinct ids at the server), lost, duplicates, and what the outbox still
// holds undelivered at the end.
//
//   sensor_outage_run outage-kill --outage 150 --kill-after 15   relay outage, kill -9 during it
//   sensor_outage_run timeout --outage 40                         server timeout mid-feed
//   sensor_outage_run burst --count 20000                         one burst into a slow receiver
//
// An outage is a server that vanishes without a word: every datagram to it is lost and it sends
// nothing, so the relay's writes succeed until its silence limit notices. With --kill-after the
// relay is killed (SIGKILL) that many seconds into the outage and a new relay starts on the same
// outbox file at once; it registers once the outage is over. Options: --warm S (normal feed
// first, 20), --after S (feed after the outage, 30), --rate N (readings a second, 50), --drain S
// (how long to wait for the last deliveries, 240), --dir PATH (keep the run's files there).
// scripts/sensor-outage-runs runs the four rows of the table.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/scope.h"
#include "protocol/sensor.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace {

using namespace quibo;
using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 0x5E5E0C01;
const char kKey[] = "outage-run-key";

std::map<std::string, std::string> options(int argc, char** argv, int from) {
  std::map<std::string, std::string> out;
  for (int i = from; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  return out;
}

double num(const std::map<std::string, std::string>& o, const std::string& k, double def) {
  auto it = o.find(k);
  return it == o.end() ? def : std::stod(it->second);
}

// ---- the relay (child) ----
//
// relay --port P --prefix X --rate N --feed-for S: a relay session to 127.0.0.1:P that takes N
// readings a second for S seconds, printing "ID <id>" once the outbox has each and "FED <n>" at
// the end of the feed. A line "BURST <n>" on standard input takes n readings at once (waiting for
// room in the queue, as the own gateway does); the end of standard input stops the session.
int relayMain(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto o = options(argc, argv, 2);
  const std::string prefix = o.at("--prefix");
  const int rate = static_cast<int>(num(o, "--rate", 50));
  const double feedFor = num(o, "--feed-for", 0);
  auto q = std::make_shared<BoundedQueue<protocol::SensorObservation>>(256);
  std::atomic<int> next{0};
  auto reading = [&] {
    protocol::SensorObservation r;
    char id[40];
    std::snprintf(id, sizeof id, "%s-%06d", prefix.c_str(), next++);
    r.ObservationID = id;
    r.NodeID = "a1b2c3";
    r.CapturedAt = Time::FromUnixNanos(SystemClock().WallNanos());
    r.Channels = {{"air_temp", "celsius", 21.5}, {"humidity", "percent", 40}};
    return r;
  };
  auto push = [&](protocol::SensorObservation r) {
    while (!q->TryPush(r)) QThread::usleep(200);
  };

  proxyrun::Config cfg;
  cfg.RelayAddr = "127.0.0.1:" + o.at("--port");
  cfg.SessionID = kSession;
  cfg.APIKey = kKey;
  cfg.SensorObservations = q;
  cfg.sensor.OnBuffered = [](const std::vector<std::string>& ids) {
    for (const auto& id : ids) std::printf("ID %s\n", id.c_str());
    std::fflush(stdout);
  };
  ScopePtr scope = Scope::NewRoot();
  std::unique_ptr<QThread> engine(QThread::create([&] { (void)proxyrun::Start(scope, cfg); }));
  engine->start();

  std::atomic<bool> stop{false};
  std::unique_ptr<QThread> feeder(QThread::create([&] {
    if (rate <= 0 || feedFor <= 0) return;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(feedFor);
    for (long n = 0; !stop; ++n) {
      const auto due = start + std::chrono::duration<double>(static_cast<double>(n) / rate);
      if (due >= end) break;
      std::this_thread::sleep_until(due);
      push(reading());
    }
    std::printf("FED %d\n", next.load());
    std::fflush(stdout);
  }));
  feeder->start();

  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("BURST ", 0) == 0) {
      const int n = std::stoi(line.substr(6));
      for (int i = 0; i < n; ++i) push(reading());
      std::printf("FED %d\n", next.load());
      std::fflush(stdout);
    }
  }
  stop = true;
  feeder->wait();
  scope->Cancel();
  engine->wait();
  return 0;
}

// ---- the run (parent) ----

struct Relay {
  std::unique_ptr<QProcess> proc;
  QByteArray pending;
  bool fed = false;
};

class Run {
 public:
  Run(const std::string& name, const QString& dir) : name_(name), dir_(dir) {
    server_.SetSessionKey(kSession, std::string_view(kKey));
    server_.AutoAck(true);
    server_.AnswerKeepalives(true);
    path_ = QDir(dir_).filePath("sensor-outbox.db");
  }

  testsupport::FakeRelayServer& server() { return server_; }

  Relay& spawn(const std::string& prefix, int rate, double feedFor) {
    auto r = std::make_unique<Relay>();
    r->proc = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUIBO_SENSOR_OUTBOX", path_);
    r->proc->setProcessEnvironment(env);
    r->proc->setStandardErrorFile(QDir(dir_).filePath(QString::fromStdString(prefix) + ".log"));
    r->proc->start(QCoreApplication::applicationFilePath(),
                   {"relay", "--port", QString::number(server_.Port()), "--prefix",
                    QString::fromStdString(prefix), "--rate", QString::number(rate), "--feed-for",
                    QString::number(feedFor)});
    if (!r->proc->waitForStarted(10000)) {
      std::fprintf(stderr, "relay %s did not start\n", prefix.c_str());
      std::exit(2);
    }
    relays_.push_back(std::move(r));
    note("relay " + prefix + " started");
    return *relays_.back();
  }

  // Runs the loop (and reads the relays' output) for d.
  void spin(std::chrono::milliseconds d) {
    QDeadlineTimer until(d.count());
    while (!until.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      for (auto& r : relays_) read(*r);
      QThread::msleep(20);
    }
  }

  void kill(Relay& r) {
    r.proc->kill();  // SIGKILL
    r.proc->waitForFinished(10000);
    read(r);
    note("relay killed (SIGKILL)");
    integrity_ = sqlite("PRAGMA integrity_check;");
    note("PRAGMA integrity_check after the kill: " + integrity_);
  }

  void outage(bool on) {
    server_.SetDropRule(on ? testsupport::FakeRelayServer::DropRule(
                                 [](const testsupport::FakeDatagram&) { return true; })
                           : nullptr);
    note(on ? "outage begins: the server vanishes" : "outage ends: the server is back");
  }

  bool fed(Relay& r) {
    read(r);
    return r.fed;
  }

  // Waits up to d for every reading taken to be delivered; then ends the last relay in order.
  void finish(std::chrono::seconds d) {
    QDeadlineTimer until(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    while (!until.hasExpired() && lost() > 0) spin(1s);
    // A keepalive answer or two, so that the last rows count as delivered in the outbox too.
    spin(12s);
    Relay& last = *relays_.back();
    last.proc->closeWriteChannel();
    if (!last.proc->waitForFinished(20000)) last.proc->kill();
    read(last);
    note("relay stopped");
  }

  void report(double seconds) {
    count();
    std::size_t lostN = 0;
    std::string first;
    for (const auto& id : taken_) {
      if (delivered_.count(id)) continue;
      if (lostN++ < 5) first += id + " ";
    }
    const std::string unsent = sqlite("SELECT count(*) FROM outbox WHERE forwarded_at IS NULL;");
    std::printf("| %s | %zu | %zu | %zu | %zu | %s | %s | %.0f s |\n", name_.c_str(),
                taken_.size(), taken_.size() - lostN, lostN, arrivals_ - delivered_.size(),
                unsent.c_str(), integrity_.empty() ? "-" : integrity_.c_str(), seconds);
    if (lostN > 0) std::printf("first missing: %s\n", first.c_str());
    std::fflush(stdout);
  }

  void note(const std::string& what) {
    std::fprintf(stderr, "[%6.1f s] %s: %s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(),
                 name_.c_str(), what.c_str());
  }

 private:
  void read(Relay& r) {
    r.pending += r.proc->readAllStandardOutput();
    for (qsizetype nl; (nl = r.pending.indexOf('\n')) >= 0;) {
      const QByteArray line = r.pending.left(nl);
      r.pending.remove(0, nl + 1);
      if (line.startsWith("ID ")) taken_.insert(line.mid(3).trimmed().toStdString());
      if (line.startsWith("FED ")) r.fed = true;
    }
  }

  // The sensor observations the server has received since the last count.
  void count() {
    const auto all = server_.Datagrams();
    for (; seen_ < all.size(); ++seen_) {
      const auto& d = all[seen_];
      if (!d.header.valid || d.header.type != protocol::TypeSensorObservation) continue;
      if (auto m = testsupport::fakewire::ReadSensorObservation(ByteView(d.bytes).subspan(9))) {
        delivered_.insert(m->id);
        ++arrivals_;
      }
    }
  }

  std::size_t lost() {
    count();
    std::size_t n = 0;
    for (const auto& id : taken_) n += delivered_.count(id) == 0;
    return n;
  }

  std::string sqlite(const std::string& sql) {
    QProcess p;
    p.start("sqlite3", {path_, QString::fromStdString(sql)});
    if (!p.waitForFinished(60000)) return "sqlite3 did not finish";
    return p.readAllStandardOutput().trimmed().toStdString();
  }

  std::string name_;
  QString dir_, path_;
  testsupport::FakeRelayServer server_;
  std::vector<std::unique_ptr<Relay>> relays_;
  std::set<std::string> taken_, delivered_;
  std::size_t seen_ = 0, arrivals_ = 0;
  std::string integrity_;
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

std::chrono::milliseconds secs(double s) { return std::chrono::milliseconds(static_cast<long>(s * 1000)); }

int runMain(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string what = argv[1];
  const auto o = options(argc, argv, 2);
  std::unique_ptr<QTemporaryDir> tmp;
  QString dir;
  if (o.count("--dir")) {
    dir = QString::fromStdString(o.at("--dir"));
    QDir().mkpath(dir);
  } else {
    tmp = std::make_unique<QTemporaryDir>();
    dir = tmp->path();
  }
  const double warm = num(o, "--warm", 20), after = num(o, "--after", 30);
  const double outage = num(o, "--outage", 150), killAfter = num(o, "--kill-after", -1);
  const int rate = static_cast<int>(num(o, "--rate", 50));
  const auto drain = std::chrono::seconds(static_cast<long>(num(o, "--drain", 240)));
  const auto t0 = std::chrono::steady_clock::now();
  std::string name;
  if (what == "outage-kill" || what == "timeout") {
    name = what == "timeout"
               ? "server timeout mid-feed (" + std::to_string(static_cast<int>(outage)) +
                     " s silent)"
               : std::to_string(static_cast<int>(outage)) + " s outage, kill -9 at " +
                     std::to_string(static_cast<int>(killAfter)) + " s into it";
    Run run(name, dir);
    const bool kill = what == "outage-kill" && killAfter >= 0;
    Relay* r = &run.spawn("r1", rate, kill ? warm + killAfter + 60 : warm + outage + after);
    run.spin(secs(warm));
    run.outage(true);
    if (kill) {
      run.spin(secs(killAfter));
      run.kill(*r);
      r = &run.spawn("r2", rate, outage - killAfter + after);
      run.spin(secs(outage - killAfter));
    } else {
      run.spin(secs(outage));
    }
    run.outage(false);
    while (!run.fed(*r)) run.spin(1s);
    run.finish(drain);
    run.report(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
  }
  if (what == "burst") {
    const int n = static_cast<int>(num(o, "--count", 20000));
    name = "burst of " + std::to_string(n) + " into a slow receiver";
    Run run(name, dir);
    // The receiver of the session tests: a 256 KiB socket buffer, 2 ms pauses every 16 reads.
    run.server().SetSlowReader(256 * 1024, 16, std::chrono::microseconds(2000));
    Relay& r = run.spawn("b1", 0, 0);
    if (!run.server().WaitForRegisterCount(1, 1, 20000)) {
      std::fprintf(stderr, "no registration\n");
      return 2;
    }
    run.spin(1s);
    r.proc->write(("BURST " + std::to_string(n) + "\n").c_str());
    run.note("burst written");
    while (!run.fed(r)) run.spin(1s);
    run.finish(drain);
    run.report(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
  }
  std::fprintf(stderr, "usage: %s outage-kill|timeout|burst [options]\n", argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s outage-kill|timeout|burst [options]\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "relay") return relayMain(argc, argv);
  return runMain(argc, argv);
}
